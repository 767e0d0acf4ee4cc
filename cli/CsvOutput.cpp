/*
 * Writes outcomes as CSV with CRLF row ends. CsvHeader names twelve columns, and CsvRows emits one
 * row per entry from KindRows, passing every field through CsvField for quoting. Lists inside a
 * field are joined with spaces, and the reference with " | ".
 */
#include "ByteStrings.h"
#include "DomainRows.h"

std::string CsvField(const std::string& text) {
    // A spreadsheet takes these for a formula: the field is quoted with a ' before them.
    const bool formula = !text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' ||
                                           text[0] == '@' || text[0] == '\t' || text[0] == '\r');
    // A field is quoted when it would be read as a formula, or when it holds a quote, comma, CR or
    // LF. For example, a,b becomes "a,b".
    const bool quote = formula || text.find_first_of("\",\r\n") != std::string::npos;
    if (!quote) {
        return text;
    }
    // For =1+1 the output is "'=1+1", with the apostrophe inside the quotes.
    std::string out = formula ? "\"'" : "\"";
    for (const char c : text) {
        out += c;
        // Each embedded quote is doubled, so a"b becomes "a""b".
        if (c == '"') {
            out += '"';
        }
    }
    return out + '"';
}

std::string CsvHeader() {
    return "domain,kind,status,agree,answering,servers,reference,differs,stale_for_s,problems,"
           "warnings,findings\r\n";
}

namespace {

std::string Joined(const std::vector<std::string>& parts, const char* between) {
    std::string out;
    for (const std::string& p : parts) {
        // The separator depends on whether out is still empty, so leading empty parts add no
        // separator.
        out += (out.empty() ? "" : between) + p;
    }
    return out;
}

} // namespace

std::string CsvRows(const TDomainOutcome& outcome, uint16_t type, const TCompactStrings& servers) {
    std::string out;
    for (const TKindRow& row : KindRows(outcome, type)) {
        std::vector<std::string> differs;
        for (const uint32_t i : row.Differs) {
            differs.push_back(PresentUtf8Text(servers[i]));
        }
        const std::vector<std::string> fields = {
            PresentUtf8Text(outcome.Given), row.Kind,
            DomainStateName(row.State),     std::to_string(row.Agree),
            std::to_string(row.Answering),  std::to_string(row.Servers),
            Joined(row.Reference, " | "),   Joined(differs, " "),
            std::to_string(row.StaleForS),  std::to_string(row.Problems),
            std::to_string(row.Warnings),   Joined(row.Codes, " "),
        };
        // The field order here must match CsvHeader's column order.
        for (size_t i = 0; i < fields.size(); ++i) {
            out += (i == 0 ? "" : ",") + CsvField(fields[i]);
        }
        out += "\r\n";
    }
    return out;
}
