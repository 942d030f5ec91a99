#include "bin/cmdmint/catalogue_check.h"

#include <yaml.h>

#include <map>

#include "common/file.h"
#include "common/owned.h"
#include "request/catalogue.h"

namespace vok::cmdmint {
namespace {

// A loaded libyaml document, deleted with its parser.
class YamlDocument {
public:
    explicit YamlDocument(std::string_view bytes) {
        if (yaml_parser_initialize(&parser_) == 0) return;
        parser_ok_ = true;
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
        loaded_ = yaml_parser_load(&parser_, &doc_) != 0;
    }
    YamlDocument(const YamlDocument&) = delete;
    YamlDocument& operator=(const YamlDocument&) = delete;
    ~YamlDocument() {
        if (loaded_) yaml_document_delete(&doc_);
        if (parser_ok_) yaml_parser_delete(&parser_);
    }
    yaml_node_t* root() { return loaded_ ? yaml_document_get_root_node(&doc_) : nullptr; }
    yaml_node_t* node(int index) { return yaml_document_get_node(&doc_, index); }

private:
    yaml_parser_t parser_{};
    yaml_document_t doc_{};
    bool parser_ok_ = false, loaded_ = false;
};

std::string_view scalar_of(const yaml_node_t* node) {
    if (!node || node->type != YAML_SCALAR_NODE) return {};
    return {reinterpret_cast<const char*>(node->data.scalar.value), node->data.scalar.length};
}

// The `issues` mapping as cmdgate finds it: under the key "issues" of the top mapping, or as
// the one element of a top sequence.
yaml_node_t* issues_of(YamlDocument& doc) {
    yaml_node_t* root = doc.root();
    if (!root) return nullptr;
    if (root->type == YAML_SEQUENCE_NODE)
        return root->data.sequence.items.top - root->data.sequence.items.start == 1
                   ? doc.node(*root->data.sequence.items.start)
                   : nullptr;
    if (root->type != YAML_MAPPING_NODE) return nullptr;
    for (auto* pair = root->data.mapping.pairs.start; pair < root->data.mapping.pairs.top; ++pair) {
        yaml_node_t* key = doc.node(pair->key);
        if (key && key->type == YAML_SCALAR_NODE && scalar_of(key) == "issues") return doc.node(pair->value);
    }
    return nullptr;
}

}  // namespace

std::vector<DoubleName> double_names(std::string_view bytes) {
    YamlDocument doc(bytes);
    yaml_node_t* issues = issues_of(doc);
    if (!issues || issues->type != YAML_MAPPING_NODE) return {};
    std::map<std::string, std::size_t, std::less<>> index;  // name -> place in `all`
    std::vector<DoubleName> all;
    for (auto* pair = issues->data.mapping.pairs.start; pair < issues->data.mapping.pairs.top; ++pair) {
        const yaml_node_t* key = doc.node(pair->key);
        if (!key || key->type != YAML_SCALAR_NODE) continue;
        const std::string_view name = scalar_of(key);
        auto [it, fresh] = index.try_emplace(std::string(name), all.size());
        if (fresh) all.push_back({std::string(name), {}});
        all[it->second].lines.push_back(key->start_mark.line + 1);
    }
    std::vector<DoubleName> doubles;
    for (auto& entry : all)
        if (entry.lines.size() > 1) doubles.push_back(std::move(entry));
    return doubles;
}

std::string quoted(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out = "\"";
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (b < 0x20 || b == 0x7F) {
            out += "\\u00";
            out += HEX[b >> 4];
            out += HEX[b & 0xF];
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

Result<CatalogueCheck, std::string> check_catalogue(const std::string& path) {
    auto db = request::load_catalogue(path);
    if (!db) return err(std::move(db).error().text);
    CatalogueCheck check;
    for (const auto& [name, command] : request::list_issues(*db)) {
        check.listing += quoted(name) + ": " + quoted(command) + "\n";
        if (command.find_first_not_of(" \t\r\n") == std::string::npos) {
            check.warnings += "cmdmint: warning: " + path + ": the fix " + quoted(name) +
                              " has an empty command; cmdgate would run nothing for it\n";
            ++check.warning_count;
        }
    }
    // The file was just read whole by the loader; read again for the lines of each name.
    auto bytes = read_file(path);
    if (!bytes) return check;
    for (const auto& d : double_names(bytes->view())) {
        std::string& w = check.warnings;
        w += "cmdmint: warning: ";
        w += path;
        w += ": the fix ";
        w += quoted(d.name);
        w += " is named on lines ";
        for (std::size_t i = 0; i < d.lines.size(); ++i) {
            w += i == 0 ? "" : i + 1 == d.lines.size() ? " and " : ", ";
            w += std::to_string(d.lines[i]);
        }
        w += "; cmdgate uses the entry on line ";
        w += std::to_string(d.lines.back());
        w += "\n";
        ++check.warning_count;
    }
    return check;
}

}  // namespace vok::cmdmint
