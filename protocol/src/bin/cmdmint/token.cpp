#include "bin/cmdmint/token.h"

#include <openssl/rand.h>
#include <p11-kit/p11-kit.h>
#include <p11-kit/uri.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "bin/cmdmint/passphrase.h"
#include "common/der.h"
#include "common/owned.h"

namespace vok::cmdmint {
namespace {

// The DER of the secp256k1 curve's object identifier (1.3.132.0.10): CKA_EC_PARAMS.
constexpr std::array<CK_BYTE, 7> SECP256K1_PARAMS = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x0A};
constexpr std::size_t ID_SIZE = 16;

using Uri = Owned<P11KitUri, p11_kit_uri_free>;

std::string rv_text(CK_RV rv) {
    const char* text = p11_kit_strerror(rv);
    return text ? text : "PKCS#11 error " + std::to_string(rv);
}

std::string fixed_text(const CK_UTF8CHAR* text, std::size_t size) {
    std::string out(reinterpret_cast<const char*>(text), size);
    out.erase(out.find_last_not_of(' ') + 1);
    return out;
}

// The URI as messages show it: without its query and without a pin-value among its path
// attributes (where p11-kit takes one too), so that no PIN is ever printed.
std::string shown(const std::string& text) {
    const std::string path = text.substr(0, text.find('?'));
    std::string out;
    for (std::size_t at = 0; at <= path.size();) {
        std::size_t end = path.find(';', at);
        if (end == std::string::npos) end = path.size();
        const std::string_view part(path.data() + at, end - at);
        if (part.find("pin-value=") == std::string_view::npos)
            out.append(out.empty() || out.back() == ':' ? "" : ";").append(part);
        else if (at == 0)
            out.append("pkcs11:");
        at = end + 1;
    }
    return out;
}

Result<Uri, std::string> parse_uri(const std::string& text) {
    Uri uri(p11_kit_uri_new());
    if (!uri) return err(std::string("cannot hold a PKCS#11 URI"));
    const int parsed = p11_kit_uri_parse(text.c_str(), P11_KIT_URI_FOR_ANY, uri.get());
    if (parsed != P11_KIT_URI_OK) return err("not a PKCS#11 URI: " + std::string(p11_kit_uri_message(parsed)));
    return uri;
}

// The PKCS#11 modules to look in: the one the URI's module-path names, else every module
// registered with p11-kit. Finalised and released on destruction.
class Modules {
public:
    static Result<std::unique_ptr<Modules>, std::string> load(const P11KitUri* uri) {
        std::unique_ptr<Modules> modules(new Modules);
        if (const char* path = p11_kit_uri_get_module_path(uri)) {
            CK_FUNCTION_LIST* module = p11_kit_module_load(path, 0);
            if (!module) return err("cannot load the PKCS#11 module " + std::string(path));
            if (const CK_RV rv = p11_kit_module_initialize(module); rv != CKR_OK) {
                p11_kit_module_release(module);
                return err("cannot start the PKCS#11 module " + std::string(path) + ": " + rv_text(rv));
            }
            modules->single_ = module;
            modules->list_.push_back(module);
        } else {
            modules->registered_ = p11_kit_modules_load_and_initialize(0);
            if (!modules->registered_)
                return err(std::string("cannot load the PKCS#11 modules registered with p11-kit"));
            for (CK_FUNCTION_LIST** m = modules->registered_; *m; ++m) modules->list_.push_back(*m);
        }
        return modules;
    }
    Modules(const Modules&) = delete;
    Modules& operator=(const Modules&) = delete;
    ~Modules() {
        if (single_) {
            (void)p11_kit_module_finalize(single_);
            p11_kit_module_release(single_);
        }
        if (registered_) p11_kit_modules_finalize_and_release(registered_);
    }
    const std::vector<CK_FUNCTION_LIST*>& list() const { return list_; }

private:
    Modules() = default;
    CK_FUNCTION_LIST* single_ = nullptr;
    CK_FUNCTION_LIST** registered_ = nullptr;
    std::vector<CK_FUNCTION_LIST*> list_;
};

struct Slot {
    CK_FUNCTION_LIST* module;
    CK_SLOT_ID id;
    CK_TOKEN_INFO info;
    std::string label() const { return fixed_text(info.label, sizeof info.label); }
};

bool module_matches(const P11KitUri* uri, CK_FUNCTION_LIST* module) {
    if (const char* wanted = p11_kit_uri_get_module_name(uri)) {
        char* name = p11_kit_module_get_name(module);
        const bool same = name && std::strcmp(name, wanted) == 0;
        std::free(name);
        if (!same) return false;
    }
    CK_INFO info;
    return module->C_GetInfo(&info) == CKR_OK && p11_kit_uri_match_module_info(uri, &info) == 1;
}

// The one token with a matching module, slot and token info.
Result<Slot, std::string> find_token(const Modules& modules, const P11KitUri* uri, const std::string& text) {
    std::vector<Slot> found;
    for (CK_FUNCTION_LIST* module : modules.list()) {
        if (!module_matches(uri, module)) continue;
        CK_ULONG count = 0;
        if (module->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK || count == 0) continue;
        std::vector<CK_SLOT_ID> slots(count);
        if (module->C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK) continue;
        slots.resize(count);
        for (const CK_SLOT_ID id : slots) {
            CK_SLOT_INFO slot_info;
            Slot slot{module, id, {}};
            if (module->C_GetSlotInfo(id, &slot_info) != CKR_OK || p11_kit_uri_match_slot_info(uri, &slot_info) != 1 ||
                module->C_GetTokenInfo(id, &slot.info) != CKR_OK || p11_kit_uri_match_token_info(uri, &slot.info) != 1)
                continue;
            found.push_back(slot);
        }
    }
    if (found.empty()) return err("no token matches " + shown(text));
    if (found.size() > 1) {
        std::string labels;
        for (const auto& s : found) labels += (labels.empty() ? "" : ", ") + s.label();
        return err(std::to_string(found.size()) + " tokens match " + shown(text) + " (" + labels +
                   "); name one with token= or serial=");
    }
    if ((found[0].info.flags & CKF_TOKEN_INITIALIZED) == 0)
        return err("the token " + found[0].label() + " is not initialised");
    return found[0];
}

// The PIN from the URI's pin-value, the file its pin-source names ("file:" URI or a path),
// or the prompt.
Result<SecureString, std::string> token_pin(const P11KitUri* uri, const Slot& slot, const PinPrompt& ask_pin) {
    if (const char* value = p11_kit_uri_get_pin_value(uri)) return SecureString(value);
    if (const char* source = p11_kit_uri_get_pin_source(uri)) {
        std::string_view path = source;
        if (path.rfind("file://", 0) == 0)
            path.remove_prefix(7);
        else if (path.rfind("file:", 0) == 0)
            path.remove_prefix(5);
        else if (path.find(':') != std::string_view::npos && path.front() != '/' && path.front() != '.')
            return err("the pin-source " + std::string(source) + " is neither a file: URI nor a path");
        auto pin = read_passphrase_file(std::string(path));
        if (!pin) return err(std::move(pin).error().text);
        return std::move(pin).value();
    }
    if (!ask_pin) return err("the token " + slot.label() + " needs a PIN: give pin-value or pin-source in the URI");
    return ask_pin(slot.label());
}

// A session on the token, logged in as its user when the token asks for that; closed (which
// logs out) on destruction.
class Session {
public:
    static Result<std::unique_ptr<Session>, std::string> open(const Slot& slot, const P11KitUri* uri, bool rw,
                                                              const PinPrompt& ask_pin) {
        std::unique_ptr<Session> session(new Session(slot.module));
        const CK_FLAGS flags = CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0);
        if (const CK_RV rv = slot.module->C_OpenSession(slot.id, flags, nullptr, nullptr, &session->handle_);
            rv != CKR_OK)
            return err("cannot open a session on the token " + slot.label() + ": " + rv_text(rv));
        session->open_ = true;
        if ((slot.info.flags & CKF_LOGIN_REQUIRED) == 0) return session;
        CK_RV rv = CKR_OK;
        const bool pad = (slot.info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0 &&
                         !p11_kit_uri_get_pin_value(uri) && !p11_kit_uri_get_pin_source(uri);
        if (pad) {
            rv = slot.module->C_Login(session->handle_, CKU_USER, nullptr, 0);
        } else {
            auto pin = token_pin(uri, slot, ask_pin);
            if (!pin) return err(std::move(pin).error());
            // C_Login takes a non-const pointer but only reads the PIN.
            rv = slot.module->C_Login(session->handle_, CKU_USER,
                                      reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin->data())),
                                      static_cast<CK_ULONG>(pin->size()));
        }
        if (rv == CKR_PIN_INCORRECT) return err("wrong PIN for the token " + slot.label());
        if (rv == CKR_PIN_LOCKED) return err("the PIN of the token " + slot.label() + " is locked");
        if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN)
            return err("cannot log in to the token " + slot.label() + ": " + rv_text(rv));
        return session;
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() {
        if (open_) (void)module_->C_CloseSession(handle_);
    }
    CK_FUNCTION_LIST* module() const { return module_; }
    CK_SESSION_HANDLE handle() const { return handle_; }

    // The objects of `wanted` class and EC key type with the URI's label and id, at most two.
    Result<std::vector<CK_OBJECT_HANDLE>, std::string> find(const P11KitUri* uri, CK_OBJECT_CLASS wanted) const {
        CK_ULONG count = 0;
        CK_ATTRIBUTE* given = p11_kit_uri_get_attributes(const_cast<P11KitUri*>(uri), &count);
        CK_KEY_TYPE type = CKK_EC;
        std::vector<CK_ATTRIBUTE> tmpl{{CKA_CLASS, &wanted, sizeof wanted}, {CKA_KEY_TYPE, &type, sizeof type}};
        for (CK_ULONG i = 0; i < count; ++i)
            if (given[i].type != CKA_CLASS) tmpl.push_back(given[i]);
        if (const CK_RV rv = module_->C_FindObjectsInit(handle_, tmpl.data(), static_cast<CK_ULONG>(tmpl.size()));
            rv != CKR_OK)
            return err("cannot search the token: " + rv_text(rv));
        std::vector<CK_OBJECT_HANDLE> found(2);
        CK_ULONG n = 0;
        const CK_RV rv = module_->C_FindObjects(handle_, found.data(), static_cast<CK_ULONG>(found.size()), &n);
        (void)module_->C_FindObjectsFinal(handle_);
        if (rv != CKR_OK) return err("cannot search the token: " + rv_text(rv));
        found.resize(n);
        return found;
    }

    // One attribute's value, of any length.
    Result<std::vector<CK_BYTE>, CK_RV> attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const {
        CK_ATTRIBUTE a{type, nullptr, 0};
        if (const CK_RV rv = module_->C_GetAttributeValue(handle_, object, &a, 1); rv != CKR_OK) return err(rv);
        if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return err(CK_RV{CKR_ATTRIBUTE_SENSITIVE});
        std::vector<CK_BYTE> value(a.ulValueLen);
        a.pValue = value.data();
        if (const CK_RV rv = module_->C_GetAttributeValue(handle_, object, &a, 1); rv != CKR_OK) return err(rv);
        value.resize(a.ulValueLen);
        return value;
    }

    Result<bool, std::string> flag(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const {
        auto value = attribute(object, type);
        if (!value || value->size() != sizeof(CK_BBOOL)) return err(std::string("cannot read the key's attributes"));
        return (*value)[0] == CK_TRUE;
    }

private:
    explicit Session(CK_FUNCTION_LIST* module) : module_(module) {}
    CK_FUNCTION_LIST* module_;
    CK_SESSION_HANDLE handle_ = 0;
    bool open_ = false;
};

// The maker key of a public key object: its curve checked, its CKA_EC_POINT read (DER
// OCTET STRING as PKCS#11 writes it, or the bare point as some older modules give it).
Result<bip32_sec::MakerKey, std::string> public_key_of(const Session& session, CK_OBJECT_HANDLE object) {
    auto params = session.attribute(object, CKA_EC_PARAMS);
    if (!params || !std::equal(params->begin(), params->end(), SECP256K1_PARAMS.begin(), SECP256K1_PARAMS.end()))
        return err(std::string("the token's key is not on secp256k1"));
    auto point = session.attribute(object, CKA_EC_POINT);
    if (!point) return err("cannot read the token's public key: " + rv_text(point.error()));
    return token_public_key(*point);
}

struct Opened {
    std::unique_ptr<Modules> modules;
    Uri uri;
    Slot slot;
    std::unique_ptr<Session> session;
};

Result<Opened, std::string> open_token(const std::string& text, bool rw, const PinPrompt& ask_pin) {
    auto uri = parse_uri(text);
    if (!uri) return err(std::move(uri).error());
    auto modules = Modules::load(uri->get());
    if (!modules) return err(std::move(modules).error());
    auto slot = find_token(**modules, uri->get(), text);
    if (!slot) return err(std::move(slot).error());
    auto session = Session::open(*slot, uri->get(), rw, ask_pin);
    if (!session) return err(std::move(session).error());
    return Opened{std::move(modules).value(), std::move(uri).value(), *slot, std::move(session).value()};
}

class TokenSigner final : public bip32_sec::Signer {
public:
    TokenSigner(Opened opened, CK_OBJECT_HANDLE key, const bip32_sec::MakerKey& public_key,
                bip32_sec::SigningContext context)
        : opened_(std::move(opened)), key_(key), public_key_(public_key), context_(std::move(context)) {}

    Result<bip32_sec::Certificate, std::string> sign_digest(const bip32_sec::Scalar& message_digest) const override {
        bip32_sec::Scalar digest = message_digest;  // C_Sign takes it non-const
        CK_FUNCTION_LIST* module = opened_.session->module();
        const CK_SESSION_HANDLE session = opened_.session->handle();
        // The token draws a new nonce for each signature, so s = h (never seen) is signed again.
        for (int attempt = 0; attempt < 4; ++attempt) {
            std::array<CK_BYTE, 64> signature{};
            CK_ULONG size = signature.size();
            CK_MECHANISM mechanism{CKM_ECDSA, nullptr, 0};
            {
                const std::lock_guard lock(mutex_);
                if (const CK_RV rv = module->C_SignInit(session, &mechanism, key_); rv != CKR_OK)
                    return err("the token cannot sign: " + rv_text(rv));
                if (const CK_RV rv = module->C_Sign(session, digest.data(), digest.size(), signature.data(), &size);
                    rv != CKR_OK)
                    return err("the token cannot sign: " + rv_text(rv));
            }
            if (size != signature.size()) return err(std::string("the token's signature is not 64 bytes"));
            auto certificate = bip32_sec::certificate_from_signature(context_.get(), public_key_, digest,
                                                                     std::span<const std::uint8_t, 64>(signature));
            if (certificate) return *certificate;
            if (certificate.error() != bip32_sec::SignatureFault::HalfOrder)
                return err("the token's key: " + std::string(bip32_sec::signature_fault_text(certificate.error())));
        }
        return err(std::string("the token's signatures keep s = h"));
    }

private:
    Opened opened_;
    CK_OBJECT_HANDLE key_;
    bip32_sec::MakerKey public_key_;
    bip32_sec::SigningContext context_;
    mutable std::mutex mutex_;  // one session: one operation at a time
};

}  // namespace

Result<bip32_sec::MakerKey, std::string> token_public_key(std::span<const std::uint8_t> ec_point) {
    der::ByteSpan bytes = ec_point;
    der::ByteSpan rest = bytes;
    if (auto inner = der::take(rest, der::OCTET_STRING); inner && rest.empty()) bytes = *inner;
    auto key = bip32_sec::maker_key_of_point(bytes);
    if (!key) return err("the token's " + key.error());
    return key;
}

bool is_token_uri(std::string_view text) noexcept { return text.rfind("pkcs11:", 0) == 0; }

Result<bip32_sec::MakerKey, std::string> create_token_key(const std::string& text, const PinPrompt& ask_pin) {
    auto opened = open_token(text, true, ask_pin);
    if (!opened) return err(std::move(opened).error());
    const P11KitUri* uri = opened->uri.get();
    const Session& session = *opened->session;
    CK_ATTRIBUTE* label = p11_kit_uri_get_attribute(const_cast<P11KitUri*>(uri), CKA_LABEL);
    if (!label || label->ulValueLen == 0) return err("the URI names no object (object=LABEL) for the new key");
    for (const CK_OBJECT_CLASS c : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
        auto found = session.find(uri, c);
        if (!found) return err(std::move(found).error());
        if (!found->empty()) return err("the token " + opened->slot.label() + " already holds a key " + shown(text));
    }
    std::array<CK_BYTE, ID_SIZE> random_id{};
    CK_ATTRIBUTE id{CKA_ID, random_id.data(), random_id.size()};
    if (CK_ATTRIBUTE* given = p11_kit_uri_get_attribute(const_cast<P11KitUri*>(uri), CKA_ID))
        id = *given;
    else if (RAND_bytes(random_id.data(), static_cast<int>(random_id.size())) != 1)
        return err(std::string("cannot draw a key id"));

    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_OBJECT_CLASS public_class = CKO_PUBLIC_KEY, private_class = CKO_PRIVATE_KEY;
    CK_KEY_TYPE type = CKK_EC;
    std::array<CK_BYTE, SECP256K1_PARAMS.size()> params = SECP256K1_PARAMS;
    std::array<CK_ATTRIBUTE, 8> public_template{{
        {CKA_CLASS, &public_class, sizeof public_class},
        {CKA_KEY_TYPE, &type, sizeof type},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_PRIVATE, &no, sizeof no},
        {CKA_VERIFY, &yes, sizeof yes},
        {CKA_EC_PARAMS, params.data(), params.size()},
        *label,
        id,
    }};
    // Sensitive and never extractable: the token neither shows the scalar nor wraps it out.
    std::array<CK_ATTRIBUTE, 12> private_template{{
        {CKA_CLASS, &private_class, sizeof private_class},
        {CKA_KEY_TYPE, &type, sizeof type},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_PRIVATE, &yes, sizeof yes},
        {CKA_SENSITIVE, &yes, sizeof yes},
        {CKA_EXTRACTABLE, &no, sizeof no},
        {CKA_SIGN, &yes, sizeof yes},
        {CKA_DECRYPT, &no, sizeof no},
        {CKA_DERIVE, &no, sizeof no},
        {CKA_UNWRAP, &no, sizeof no},
        *label,
        id,
    }};
    CK_MECHANISM mechanism{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE public_key = 0, private_key = 0;
    CK_FUNCTION_LIST* module = session.module();
    if (const CK_RV rv = module->C_GenerateKeyPair(
            session.handle(), &mechanism, public_template.data(), static_cast<CK_ULONG>(public_template.size()),
            private_template.data(), static_cast<CK_ULONG>(private_template.size()), &public_key, &private_key);
        rv != CKR_OK) {
        if (rv == CKR_CURVE_NOT_SUPPORTED || rv == CKR_DOMAIN_PARAMS_INVALID || rv == CKR_MECHANISM_INVALID)
            return err("the token " + opened->slot.label() + " cannot make secp256k1 keys: " + rv_text(rv));
        return err("the token " + opened->slot.label() + " cannot make the key: " + rv_text(rv));
    }
    // A token that took the key but not its protection is no place for it.
    auto destroy = [&] {
        (void)module->C_DestroyObject(session.handle(), private_key);
        (void)module->C_DestroyObject(session.handle(), public_key);
    };
    auto sensitive = session.flag(private_key, CKA_SENSITIVE);
    auto extractable = session.flag(private_key, CKA_EXTRACTABLE);
    if (!sensitive || !extractable || !*sensitive || *extractable) {
        destroy();
        return err("the token " + opened->slot.label() + " would not keep the key sensitive and unextractable");
    }
    auto key = public_key_of(session, public_key);
    if (!key) destroy();
    return key;
}

Result<std::unique_ptr<bip32_sec::Signer>, std::string> open_token_key(const std::string& text,
                                                                       const PinPrompt& ask_pin) {
    auto opened = open_token(text, false, ask_pin);
    if (!opened) return err(std::move(opened).error());
    const P11KitUri* uri = opened->uri.get();
    auto private_keys = opened->session->find(uri, CKO_PRIVATE_KEY);
    if (!private_keys) return err(std::move(private_keys).error());
    if (private_keys->empty())
        return err("no EC private key on the token " + opened->slot.label() + " matches " + shown(text));
    if (private_keys->size() > 1)
        return err("more than one EC private key matches " + shown(text) + "; name one with object= and id=");
    auto public_keys = opened->session->find(uri, CKO_PUBLIC_KEY);
    if (!public_keys) return err(std::move(public_keys).error());
    if (public_keys->size() != 1)
        return err("the token " + opened->slot.label() + " holds no single public key beside the private key " +
                   shown(text));
    auto key = public_key_of(*opened->session, public_keys->front());
    if (!key) return err(std::move(key).error());
    auto context = bip32_sec::make_signing_context();
    if (!context) return err(std::move(context).error());
    const CK_OBJECT_HANDLE private_key = private_keys->front();
    return std::unique_ptr<bip32_sec::Signer>(
        new TokenSigner(std::move(opened).value(), private_key, *key, std::move(context).value()));
}

}  // namespace vok::cmdmint
