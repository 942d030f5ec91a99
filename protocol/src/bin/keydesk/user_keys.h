// The user's RSA key pair and its two PEM files in the user key folder.
#pragma once
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/secure.h"

namespace vok::keydesk {

/// The folder under the user key folder where every replaced pair is kept.
inline constexpr std::string_view PREVIOUS_KEYS_FOLDER = "previous";

/// A fresh pair's two PEM texts, made before any file is touched.
struct UserKeyTexts {
    SecureString private_text;
    SecureString public_text;
};

/// Makes a fresh RSA-1024 key pair and encodes both texts. Generator failures begin with
/// "failed to generate a key".
Result<UserKeyTexts, std::string> make_user_key_texts();

/// Stores `texts` as user_private.pem and user_public.pem in user_key_folder(home), which must
/// exist. The pair there before is kept first, in previous/TIME/ (the folders 0700, the private
/// key 0600), unless an identical copy is kept already. Each file is written to a temporary file
/// in the same folder, synced and renamed over the old one, so that a crash at any point leaves
/// every file whole; a crash between the two renames is undone by recover_user_keys.
Result<Unit, std::string> store_user_key_texts(const std::string& home, const UserKeyTexts& texts);

/// Makes the user key folder when it is missing, then a fresh pair, then stores it as above.
/// The failure text is the diagnostic.
Result<Unit, std::string> write_user_keys(const std::string& home);

/// After a crash between the two renames the folder holds a new private key beside the previous
/// public key; this puts the previous private key back from previous/, so that the files are
/// again the pair the user last saw. Anything else is left as it is. Runs at every start and
/// before every new pair is stored.
Result<Unit, std::string> recover_user_keys(const std::string& home);

/// The public key body of user_public.pem under user_key_folder(home), by the line rules.
Result<std::string, std::string> read_public_key_body_from(const std::string& home);

/// For the script bridge: the two above for the user's home folder. Every failure ends the
/// program with a diagnostic on standard error and a non-zero exit status.
void generate_user_keys();
std::string read_public_key_body();

}  // namespace vok::keydesk
