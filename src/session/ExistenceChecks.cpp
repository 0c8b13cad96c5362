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

// Accepts a dotted path or name as the statement grammar reads one operand: plain nodes,
// `*` and `**` patterns, and nodes quoted with backticks or quotes (a doubled quote character
// inside stands for itself). Refuses control characters and ';' anywhere, blanks outside
// quotes, and a quote left open. The text of the refusal names the position, not the input,
// which may hold control characters.
void requireSingleOperand(const std::string& text, const char* what) {
    char open = '\0';
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        auto refuse = [&](const char* reason) {
            throw OrvexException(std::string("Invalid ") + what + ": " + reason + " at position " +
                                 std::to_string(i));
        };
        if (isControl(c)) refuse("control character");
        if (c == ';') refuse("';'");
        if (open != '\0') {
            if (c != static_cast<unsigned char>(open)) continue;
            if (i + 1 < text.size() && text[i + 1] == open) {
                ++i;  // doubled: the quote character itself
                continue;
            }
            open = '\0';
            continue;
        }
        if (c == '`' || c == '\'' || c == '"') {
            open = static_cast<char>(c);
        } else if (c == ' ') {
            refuse("blank outside quotes");
        }
    }
    if (open != '\0') {
        throw OrvexException(std::string("Invalid ") + what + ": unbalanced " + open);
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
