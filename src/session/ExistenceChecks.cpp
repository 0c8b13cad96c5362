// The two existence checks: each runs one SHOW statement through the query path and judges
// whether rows came back. The caller's name or path is one operand of that statement; it is
// checked first so that it cannot end the statement, start another one or add clauses.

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

// A character of a plain node: ASCII letters and digits, '_', '*' (a pattern) and any byte
// outside ASCII (names in other scripts).
bool isPlainNodeChar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '*' || c >= 0x80;
}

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

// Reads the back-quoted node that opens at `i`; returns the position after its closing
// back-quote. Inside, any character but a control character stands for itself, and a
// doubled back-quote for one back-quote.
size_t skipQuotedNode(const std::string& text, size_t i, const char* what) {
    const size_t open = i++;
    for (; i < text.size(); ++i) {
        if (isControl(static_cast<unsigned char>(text[i]))) refuseAt(what, text, i);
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
// each a plain node (isPlainNodeChar, '*' inside it a pattern), the wildcard "**" or a
// back-quoted node. Anything else (the empty text, an empty node, blanks, comment markers,
// commas, operators, other quotes, text after a closing quote) is refused before anything
// is sent, so the operand can neither end the statement nor add to it.
void requireSingleOperand(const std::string& text, const char* what) {
    if (text.empty()) refuse(what, "empty");
    size_t i = 0;
    while (true) {
        const size_t start = i;
        if (i < text.size() && text[i] == '`') {
            i = skipQuotedNode(text, i, what);
        } else {
            while (i < text.size() && isPlainNodeChar(static_cast<unsigned char>(text[i]))) ++i;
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
