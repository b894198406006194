// The documents name every message the tool prints and every id of its JSON
// report: each row of the outcome table, of the directory problems and of
// the name problems is looked for in the manual (doc/haldrix.1, its roff
// made plain text) and in the usage guide (docs/usage.md), so that a new
// outcome cannot be added without them.
#include "cli/outcome.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "tests/manual_text.h"

namespace haldrix {
namespace {

using testing::one_line;
using testing::read_text;
using testing::roff_text;

/// A document as its reader sees it, on one line, and how it sets off a
/// JSON id from the words around it (Markdown: as code).
struct Document {
  const char* name;
  std::string text;
  const char* id_quote;
};

/// The manual and the usage guide.
std::vector<Document> documents() {
  return {{"doc/haldrix.1", one_line(roff_text(read_text(HALDRIX_MANUAL))), ""},
          {"docs/usage.md", one_line(read_text(HALDRIX_USAGE_GUIDE)), "`"}};
}

/// Every message and JSON id of the outcome tables, with what it is.
struct Named {
  std::string what;
  std::string text;
  bool id;
};

/// Whether `document` names `one`: a message as it stands, and an id as a
/// word of its own, set off as the document sets off ids.
bool names(const Document& document, const Named& one) {
  if (!one.id) return document.text.find(one.text) != std::string::npos;
  const std::string quoted = document.id_quote + one.text + document.id_quote;
  const auto word_letter = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (std::size_t at = document.text.find(quoted); at != std::string::npos;
       at = document.text.find(quoted, at + 1)) {
    const std::size_t end = at + quoted.size();
    if ((at == 0 || !word_letter(document.text[at - 1])) &&
        (end == document.text.size() || !word_letter(document.text[end]))) {
      return true;
    }
  }
  return false;
}
std::vector<Named> every_message_and_id() {
  std::vector<Named> named;
  for (std::size_t i = 0; i < FILE_OUTCOMES; ++i) {
    const OutcomeRow& row = outcome_row(static_cast<FileOutcome>(i));
    named.push_back({"the message of the file outcome " + std::string(row.id), row.message, false});
    named.push_back({"the JSON id of the file outcome \"" + std::string(row.message) + "\"", row.id, true});
  }
  for (std::size_t i = 0; i < DIRECTORY_PROBLEMS; ++i) {
    const ProblemRow& row = problem_row(static_cast<DirectoryProblem>(i));
    named.push_back({"the message of the directory problem " + std::string(row.id), row.message, false});
    named.push_back({"the JSON id of the directory problem \"" + std::string(row.message) + "\"", row.id, true});
  }
  for (std::size_t i = 0; i < NAME_PROBLEMS; ++i) {
    const ProblemRow& row = problem_row(static_cast<NameProblem>(i));
    named.push_back({"the words of the name problem " + std::string(row.id), row.message, false});
    named.push_back({"the JSON id of the name problem \"" + std::string(row.message) + "\"", row.id, true});
  }
  return named;
}

TEST(Manual, RoffTextIsWhatTheReaderSees) {
  EXPECT_EQ(one_line(roff_text(".TP\n.B \\- Converted, but\n.BR \\-n \", \" \\-\\-dry\\-run\n"
                               "\\fB\\-\\-check\\fR as \\(aqa\\(aq, \\fIFILE\\fR\\&.\n.\\\" a comment\n")),
            "- Converted, but -n , --dry-run --check as 'a', FILE. ");
}

TEST(Manual, NamesEveryMessageAndJsonId) {
  const std::vector<Named> named = every_message_and_id();
  for (const Document& document : documents()) {
    ASSERT_FALSE(document.text.empty()) << document.name;
    for (const Named& one : named) {
      EXPECT_TRUE(names(document, one)) << document.name << " does not name " << one.what << ": " << one.text;
    }
  }
}

}  // namespace
}  // namespace haldrix
