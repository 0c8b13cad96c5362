/*
 * Turns one statement text into a Statement. Trailing blanks and semicolons are cut, the text is
 * split into words with comparison operators kept apart, and keyword prefixes are matched
 * case-insensitively. A SELECT's WHERE bounds are folded into one time range. Text that fits no
 * form ends in unsupported, which throws, so a caller gets either a full Statement or a
 * StoreError.
 */
#include "support/ClusterStatements.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <vector>

namespace orvex {
namespace cluster {

namespace {

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

// Splits on blanks, keeping comparison operators as words of their own.
std::vector<std::string> words(const std::string& text) {
    std::string spaced;
    for (size_t k = 0; k < text.size(); ++k) {
        char c = text[k];
        if (c == '<' || c == '>' || c == '=') {
            spaced += ' ';
            spaced += c;
            // A following '=' joins the operator, so "time>=5" yields "time", ">=" and "5" rather
            // than ">" and "=5".
            if (k + 1 < text.size() && text[k + 1] == '=') spaced += text[++k];
            spaced += ' ';
        } else {
            spaced += c;
        }
    }
    std::istringstream in(spaced);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

[[noreturn]] void unsupported(const std::string& text) {
    throw StoreError(kSyntaxError, "Unsupported statement: " + text);
}

// True when the first words equal the keys after upper-casing, so "show Databases" matches
// {"SHOW", "DATABASES"}; callers check the total word count themselves.
bool startsWith(const std::vector<std::string>& w, std::initializer_list<const char*> keys) {
    if (w.size() < keys.size()) return false;
    size_t k = 0;
    for (const char* key : keys) {
        if (upper(w[k++]) != key) return false;
    }
    return true;
}

// The whole word must be a number: "5x" parses 5 but leaves a character unused and is refused.
// stoll's invalid_argument and out_of_range both derive from logic_error, so they also end in
// unsupported.
int64_t number(const std::string& text, const std::string& statement) {
    try {
        size_t used = 0;
        int64_t v = std::stoll(text, &used);
        if (used == text.size()) return v;
    } catch (const std::logic_error&) {
    }
    unsupported(statement);
}

// Tightens the range with max and min, so several bounds intersect. The end is exclusive: "time >
// 10 AND time <= 20" gives start 11 and end 21. At INT64_MAX the +1 is skipped to avoid signed
// overflow.
void applyBound(TimeRange& range, const std::string& op, int64_t v) {
    if (op == ">=") range.start = std::max(range.start, v);
    if (op == ">") range.start = std::max(range.start, v == INT64_MAX ? v : v + 1);
    if (op == "<") range.end = std::min(range.end, v);
    if (op == "<=") range.end = std::min(range.end, v == INT64_MAX ? v : v + 1);
    if (op == "=") {
        range.start = std::max(range.start, v);
        range.end = std::min(range.end, v == INT64_MAX ? v : v + 1);
    }
}

}  // namespace

Statement parseStatement(const std::string& input) {
    std::string text = input;
    while (!text.empty() &&
           (std::isspace(static_cast<unsigned char>(text.back())) || text.back() == ';')) {
        text.pop_back();
    }
    std::vector<std::string> w = words(text);
    // Accepts the form only when the name is the last word: "USE db", with at 1, needs exactly two
    // words. The name keeps its case.
    auto one = [&](Statement::Kind kind, size_t at) {
        if (w.size() != at + 1) unsupported(input);
        return Statement{kind, w[at], {}};
    };
    if (startsWith(w, {"SHOW", "AVAILABLE", "URLS"}) && w.size() == 3) {
        return Statement{Statement::Kind::ShowAvailableUrls, "", {}};
    }
    if (startsWith(w, {"SHOW", "DATABASES"}) && w.size() == 2) {
        return Statement{Statement::Kind::ShowDatabases, "", {}};
    }
    if (startsWith(w, {"SHOW", "TIMESERIES"})) return one(Statement::Kind::ShowTimeseries, 2);
    if (startsWith(w, {"SHOW", "NODES", "IN", "DEVICE", "TEMPLATE"})) {
        return one(Statement::Kind::ShowTemplateNodes, 5);
    }
    if (startsWith(w, {"CREATE", "DATABASE"})) return one(Statement::Kind::CreateDatabase, 2);
    if (startsWith(w, {"CREATE", "STORAGE", "GROUP"}))
        return one(Statement::Kind::CreateDatabase, 3);
    if (startsWith(w, {"SET", "STORAGE", "GROUP", "TO"}))
        return one(Statement::Kind::CreateDatabase, 4);
    if (startsWith(w, {"DROP", "DATABASE"})) return one(Statement::Kind::DropDatabase, 2);
    if (startsWith(w, {"DELETE", "DATABASE"})) return one(Statement::Kind::DropDatabase, 2);
    if (startsWith(w, {"DELETE", "STORAGE", "GROUP"})) return one(Statement::Kind::DropDatabase, 3);
    if (startsWith(w, {"USE"})) return one(Statement::Kind::Use, 1);
    if (startsWith(w, {"SELECT", "*", "FROM"}) && w.size() >= 4) {
        Statement s{Statement::Kind::Select, w[3], {}};
        size_t k = 4;
        if (k == w.size()) return s;
        if (upper(w[k++]) != "WHERE") unsupported(input);
        // Each bound is exactly three words (time, an operator and a number), and bounds are
        // joined by AND. Any number of bounds is accepted.
        while (true) {
            if (k + 3 > w.size() || upper(w[k]) != "TIME") unsupported(input);
            const std::string& op = w[k + 1];
            if (op != ">" && op != ">=" && op != "<" && op != "<=" && op != "=") unsupported(input);
            applyBound(s.range, op, number(w[k + 2], input));
            k += 3;
            if (k == w.size()) return s;
            if (upper(w[k++]) != "AND") unsupported(input);
        }
    }
    unsupported(input);
}

}  // namespace cluster
}  // namespace orvex
