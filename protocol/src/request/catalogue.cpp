#include "request/catalogue.h"

#include <yaml.h>

#include <algorithm>
#include <memory>

#include "common/file.h"
#include "common/utf8.h"

namespace vok::request {
namespace {

// libyaml's document API keeps every scalar's text as written (no null or boolean
// folding), keeps duplicate keys in order and resolves aliases to the anchored node.
class Parser {
public:
    Parser(std::string_view bytes) {
        ok_ = yaml_parser_initialize(&parser_) != 0;
        if (!ok_) return;
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
    }
    ~Parser() {
        if (ok_) yaml_parser_delete(&parser_);
    }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    bool initialised() const noexcept { return ok_; }
    yaml_parser_t* get() noexcept { return &parser_; }

    std::string describe_error() const {
        std::string text = "YAML syntax error: ";
        text += parser_.problem ? parser_.problem : "unknown problem";
        text += " at line " + std::to_string(parser_.problem_mark.line + 1) + ", column " +
                std::to_string(parser_.problem_mark.column + 1);
        if (parser_.context) {
            text += " (";
            text += parser_.context;
            text += ")";
        }
        return text;
    }

private:
    yaml_parser_t parser_{};
    bool ok_ = false;
};

// One loaded document; libyaml itself frees the document when loading fails.
class Document {
public:
    Document() = default;
    ~Document() {
        if (loaded_) yaml_document_delete(&doc_);
    }
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    bool load(Parser& parser) {
        loaded_ = yaml_parser_load(parser.get(), &doc_) != 0;
        return loaded_;
    }
    yaml_node_t* root() { return yaml_document_get_root_node(&doc_); }
    yaml_node_t* node(int index) { return yaml_document_get_node(&doc_, index); }

private:
    yaml_document_t doc_{};
    bool loaded_ = false;
};

std::string scalar_text(const yaml_node_t& node) {
    return std::string(reinterpret_cast<const char*>(node.data.scalar.value), node.data.scalar.length);
}

const char* kind_name(const yaml_node_t* node) {
    if (!node) return "nothing";
    switch (node->type) {
    case YAML_SCALAR_NODE:
        return "a scalar";
    case YAML_SEQUENCE_NODE:
        return "a sequence";
    case YAML_MAPPING_NODE:
        return "a mapping";
    default:
        return "nothing";
    }
}

std::string position(const yaml_node_t& node) {
    return "line " + std::to_string(node.start_mark.line + 1) + ", column " +
           std::to_string(node.start_mark.column + 1);
}

Result<DB, std::string> build_issues(Document& doc, yaml_node_t* issues) {
    if (!issues || issues->type != YAML_MAPPING_NODE) {
        return err(std::string("field `issues` must be a mapping, found ") + kind_name(issues));
    }
    DB db;
    for (auto* pair = issues->data.mapping.pairs.start; pair < issues->data.mapping.pairs.top; ++pair) {
        yaml_node_t* key = doc.node(pair->key);
        yaml_node_t* value = doc.node(pair->value);
        if (!key || key->type != YAML_SCALAR_NODE) {
            return err(std::string("an issue name must be a scalar, found ") + kind_name(key) +
                       (key ? " at " + position(*key) : std::string()));
        }
        if (!value || value->type != YAML_SCALAR_NODE) {
            return err("the command of issue \"" + scalar_text(*key) + "\" must be a scalar, found " +
                       kind_name(value) + (value ? " at " + position(*value) : std::string()));
        }
        db.issues.insert_or_assign(scalar_text(*key), scalar_text(*value));
    }
    return db;
}

Result<DB, std::string> build_db(Document& doc, yaml_node_t* root) {
    if (root->type == YAML_MAPPING_NODE) {
        yaml_node_t* issues = nullptr;
        for (auto* pair = root->data.mapping.pairs.start; pair < root->data.mapping.pairs.top; ++pair) {
            yaml_node_t* key = doc.node(pair->key);
            if (!key || key->type != YAML_SCALAR_NODE || scalar_text(*key) != "issues") continue;
            if (issues) return err("duplicate field `issues` at " + position(*key));
            issues = doc.node(pair->value);
            if (!issues) return err("field `issues` has no value");
        }
        if (!issues) return err("missing field `issues`");
        return build_issues(doc, issues);
    }
    if (root->type == YAML_SEQUENCE_NODE) {
        auto count = root->data.sequence.items.top - root->data.sequence.items.start;
        if (count != 1) {
            return err("a top-level sequence must hold exactly one element, found " + std::to_string(count));
        }
        return build_issues(doc, doc.node(*root->data.sequence.items.start));
    }
    return err(std::string("the document must be a mapping with the field `issues`, found ") + kind_name(root));
}

}  // namespace

Result<DB, std::string> parse_catalogue(std::string_view bytes) {
    if (auto fault = describe_utf8_error(bytes); !fault.empty()) return err("not UTF-8 text: " + fault);
    Parser parser(bytes);
    if (!parser.initialised()) return err("cannot initialise the YAML parser");

    Document first;
    if (!first.load(parser)) return err(parser.describe_error());
    yaml_node_t* root = first.root();
    if (!root) return err("no YAML document");

    Document second;
    if (!second.load(parser)) return err(parser.describe_error());
    if (second.root()) return err("more than one YAML document");

    return build_db(first, root);
}

Result<DB, Failure> load_catalogue(const std::string& path) {
    auto bytes = read_file(path);
    if (!bytes) return err(Failure::fatal("cannot load the operation catalogue: " + bytes.error()));
    auto db = parse_catalogue(bytes->view());
    if (!db) return err(Failure::fatal("invalid operation catalogue " + path + ": " + db.error()));
    return std::move(db).value();
}

std::optional<std::string> find_issue(const DB& db, std::string_view name) {
    auto it = db.issues.find(std::string(name));
    if (it == db.issues.end()) return std::nullopt;
    return it->second;
}

std::vector<std::pair<std::string, std::string>> list_issues(const DB& db) {
    std::vector<std::pair<std::string, std::string>> entries(db.issues.begin(), db.issues.end());
    std::sort(entries.begin(), entries.end());
    return entries;
}

}  // namespace vok::request
