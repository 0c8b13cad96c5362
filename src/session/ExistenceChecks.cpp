// The two existence checks: each runs one SHOW statement through the query path and judges
// whether rows came back. The caller's name or path is one operand of that statement; it is
// checked first so that it cannot end the statement, start another one or add clauses.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "Exceptions.h"
#include "Session.h"
#include "model/Logging.h"

namespace {

constexpr char kShowTemplateNodes[] = "SHOW NODES IN DEVICE TEMPLATE ";
constexpr char kShowTimeseries[] = "SHOW TIMESERIES ";
constexpr char kNoSuchTemplate[] = "does not exist";
constexpr int64_t kNoTimeout = -1;

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Refusals name the position and, for printable ASCII, the character; never the input,
// which may hold control characters.
[[noreturn]] void refuseAt(const char* what, const std::string& text, size_t i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::string reason;
    if (isControl(c)) {
        reason = "control character";
    } else if (c == ' ') {
        reason = "blank";
    } else {
        reason = std::string("unexpected '") + static_cast<char>(c) + "'";
    }
    throw OrvexException(std::string("Invalid ") + what + ": " + reason + " at position " +
                         std::to_string(i));
}

[[noreturn]] void refuse(const char* what, const std::string& reason) {
    throw OrvexException(std::string("Invalid ") + what + ": " + reason);
}

// An ASCII character of a plain node: letters, digits, '_' and '*' (a pattern). Characters
// outside ASCII are judged by acceptNonAscii.
bool isPlainNodeChar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '*';
}

// Code points outside ASCII that no node may hold, because they are invisible or read as
// something else than a name: C1 controls, blanks, line and paragraph separators, format
// characters (zero-width, byte-order mark, bidirectional controls, tags) and the other
// characters a display skips.
struct RefusedRange {
    uint32_t first;
    uint32_t last;
    const char* reason;
};
constexpr RefusedRange kRefusedCodePoints[] = {
    {0x0080, 0x009F, "control character"},  // C1, U+0085 (next line) among them
    {0x00A0, 0x00A0, "blank"},
    {0x00AD, 0x00AD, "format character"},
    {0x034F, 0x034F, "invisible character"},
    {0x0600, 0x0605, "format character"},
    {0x061C, 0x061C, "format character"},
    {0x06DD, 0x06DD, "format character"},
    {0x070F, 0x070F, "format character"},
    {0x0890, 0x0891, "format character"},
    {0x08E2, 0x08E2, "format character"},
    {0x115F, 0x1160, "invisible character"},
    {0x1680, 0x1680, "blank"},
    {0x17B4, 0x17B5, "invisible character"},
    {0x180B, 0x180D, "invisible character"},
    {0x180E, 0x180E, "format character"},
    {0x180F, 0x180F, "invisible character"},
    {0x2000, 0x200A, "blank"},
    {0x200B, 0x200F, "format character"},
    {0x2028, 0x2029, "separator"},
    {0x202A, 0x202E, "format character"},
    {0x202F, 0x202F, "blank"},
    {0x205F, 0x205F, "blank"},
    {0x2060, 0x206F, "format character"},
    {0x3000, 0x3000, "blank"},
    {0x3164, 0x3164, "invisible character"},
    {0xFE00, 0xFE0F, "invisible character"},
    {0xFEFF, 0xFEFF, "format character"},
    {0xFFA0, 0xFFA0, "invisible character"},
    {0xFFF0, 0xFFFB, "format character"},
    {0x110BD, 0x110BD, "format character"},
    {0x110CD, 0x110CD, "format character"},
    {0x13430, 0x1343F, "format character"},
    {0x1BCA0, 0x1BCA3, "format character"},
    {0x1D173, 0x1D17A, "format character"},
    {0xE0000, 0xE0FFF, "format character"},  // tags and variation selectors supplement
};

// The code point of the well-formed UTF-8 sequence at `i` and its length in bytes; length 0
// when the bytes there are not one (a stray continuation byte, a truncated sequence, an
// over-long form, a surrogate, a value beyond U+10FFFF).
struct Decoded {
    uint32_t codePoint;
    size_t length;
};
Decoded decodeUtf8(const std::string& text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char lead = byte(0);
    size_t length = 0;
    uint32_t value = 0;
    // The allowed range of the second byte narrows for the leads whose shortest forms or
    // limits lie there; later continuation bytes are always 0x80..0xBF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0Fu;
        if (lead == 0xE0) low = 0xA0;   // over-long below U+0800
        if (lead == 0xED) high = 0x9F;  // surrogates U+D800..U+DFFF
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07u;
        if (lead == 0xF0) low = 0x90;   // over-long below U+10000
        if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
    } else {
        return {0, 0};  // a continuation byte, C0/C1 (over-long ASCII) or F5..FF
    }
    if (text.size() - i < length) return {0, 0};
    for (size_t k = 1; k < length; ++k) {
        const unsigned char next = byte(k);
        const unsigned char lo = k == 1 ? low : 0x80;
        const unsigned char hi = k == 1 ? high : 0xBF;
        if (next < lo || next > hi) return {0, 0};
        value = (value << 6) | (next & 0x3Fu);
    }
    return {value, length};
}

std::string codePointName(uint32_t codePoint) {
    char name[16];
    std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(codePoint));
    return name;
}

// Judges the character outside ASCII that starts at `i` (text[i] >= 0x80) and returns its
// length in bytes; refuses malformed UTF-8 and the code points of kRefusedCodePoints. The
// refusal names the code point, never the bytes.
size_t acceptNonAscii(const std::string& text, size_t i, const char* what) {
    const Decoded decoded = decodeUtf8(text, i);
    if (decoded.length == 0) {
        refuse(what, "invalid UTF-8 at position " + std::to_string(i));
    }
    for (const RefusedRange& range : kRefusedCodePoints) {
        if (decoded.codePoint >= range.first && decoded.codePoint <= range.last) {
            refuse(what, std::string(range.reason) + " " + codePointName(decoded.codePoint) +
                             " at position " + std::to_string(i));
        }
    }
    return decoded.length;
}

// Reads the back-quoted node that opens at `i`; returns the position after its closing
// back-quote. Inside, any character stands for itself but a control character and what
// acceptNonAscii refuses, and a doubled back-quote for one back-quote.
size_t skipQuotedNode(const std::string& text, size_t i, const char* what) {
    const size_t open = i++;
    for (; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            i += acceptNonAscii(text, i, what) - 1;
            continue;
        }
        if (isControl(c)) refuseAt(what, text, i);
        if (text[i] != '`') continue;
        if (i + 1 < text.size() && text[i + 1] == '`') {
            ++i;
            continue;
        }
        if (i == open + 1) refuse(what, "empty node at position " + std::to_string(open));
        return i + 1;
    }
    refuse(what, "unbalanced ` at position " + std::to_string(open));
}

// Accepts the caller's text only as one operand of the statement: nodes joined by dots,
// each a plain node (isPlainNodeChar, and well-formed UTF-8 that acceptNonAscii lets
// through; '*' inside it a pattern), the wildcard "**" or a back-quoted node. Anything else
// (the empty text, an empty node, blanks, comment markers, commas, operators, other quotes,
// text after a closing quote, invisible characters outside ASCII) is refused before
// anything is sent, so the operand can neither end the statement nor add to it unseen.
void requireSingleOperand(const std::string& text, const char* what) {
    if (text.empty()) refuse(what, "empty");
    size_t i = 0;
    while (true) {
        const size_t start = i;
        if (i < text.size() && text[i] == '`') {
            i = skipQuotedNode(text, i, what);
        } else {
            while (i < text.size()) {
                const unsigned char c = static_cast<unsigned char>(text[i]);
                if (c >= 0x80) {
                    i += acceptNonAscii(text, i, what);
                } else if (isPlainNodeChar(c)) {
                    ++i;
                } else {
                    break;
                }
            }
            if (i == start) {
                if (i == text.size() || text[i] == '.') {
                    refuse(what, "empty node at position " + std::to_string(i));
                }
                refuseAt(what, text, i);
            }
            const std::string node = text.substr(start, i - start);
            if (node != "**" && node.find("**") != std::string::npos) {
                refuse(what, "'**' inside a node at position " + std::to_string(start));
            }
        }
        if (i == text.size()) return;
        if (text[i] != '.') refuseAt(what, text, i);
        ++i;
    }
}

// True when the statement answers with at least one row. The server-side query is closed
// before this returns; on a failure the data set's destructor closes it.
bool answersWithRows(Session& session, const std::string& statement) {
    std::unique_ptr<SessionDataSet> dataSet =
        session.executeQueryStatementMayRedirect(statement, kNoTimeout);
    const bool found = dataSet->hasNext();
    dataSet->closeOperationHandle(false);
    return found;
}

}  // namespace

bool Session::checkTemplateExists(const std::string& templateName) {
    try {
        requireSingleOperand(templateName, "template name");
        return answersWithRows(*this, kShowTemplateNodes + templateName);
    } catch (const std::exception& e) {
        const std::string message = extractExceptionMessage(e);
        if (message.find(kNoSuchTemplate) != std::string::npos) return false;
        log_debug(message);
        throw OrvexException(message);
    }
}

bool Session::checkTimeseriesExists(const std::string& path) {
    try {
        requireSingleOperand(path, "path");
        return answersWithRows(*this, kShowTimeseries + path);
    } catch (const std::exception& e) {
        const std::string message = extractExceptionMessage(e);
        log_debug(message);
        throw OrvexException(message);
    }
}
