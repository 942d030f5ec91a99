#include "bin/cmdmint/user_list.h"

namespace vok::cmdmint {

Result<ListLine, std::string> parse_list_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos || line.front() == '#') return ListLine{};
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return err("no tab between the name and the key body");
    if (tab == 0) return err("the name before the tab is empty");
    return ListLine{ListLine::Kind::User, line.substr(0, tab), line.substr(tab + 1)};
}

}  // namespace vok::cmdmint
