// .snmprec texts for snmpsim. snmpsim answers a walk in the order of its data file's lines,
// so the rows go out sorted by OID arc by arc, whatever order a scenario lists them in.
#pragma once

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

namespace jov::test_support {

// OID, snmprec tag (a type number, or a tag text such as "4x", "67:numeric", "2:delay"), value.
using SnmprecRow = std::tuple<std::string, std::string, std::string>;
using SnmprecTypedRow = std::tuple<std::string, int, std::string>;

inline std::vector<unsigned long> OidArcs(const std::string& oid) {
    std::vector<unsigned long> arcs;
    size_t pos = 0;
    while (pos <= oid.size()) {
        size_t dot = oid.find('.', pos);
        if (dot == std::string::npos) dot = oid.size();
        arcs.push_back(std::stoul(oid.substr(pos, dot - pos)));
        pos = dot + 1;
    }
    return arcs;
}

// One line of a data file, for a scenario written in the order snmpsim is to answer it.
inline std::string SnmprecLine(const std::string& oid, int tag, const std::string& value) {
    return oid + "|" + std::to_string(tag) + "|" + value + "\n";
}

namespace snmprec_detail {

inline std::string TagText(int tag) { return std::to_string(tag); }
inline const std::string& TagText(const std::string& tag) { return tag; }

template <class Row>
std::string Text(std::vector<Row> rows) {
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        return OidArcs(std::get<0>(a)) < OidArcs(std::get<0>(b));
    });
    std::string text;
    for (const auto& [oid, tag, value] : rows) text += oid + "|" + TagText(tag) + "|" + value + "\n";
    return text;
}

}  // namespace snmprec_detail

inline std::string SnmprecText(std::vector<SnmprecRow> rows) {
    return snmprec_detail::Text(std::move(rows));
}
inline std::string SnmprecText(std::vector<SnmprecTypedRow> rows) {
    return snmprec_detail::Text(std::move(rows));
}

}  // namespace jov::test_support
