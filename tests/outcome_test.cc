// The report's message for each outcome.
#include "cli/outcome.h"

#include <gtest/gtest.h>

namespace haldrix {
namespace {

// append_message adds to the string it is given, so starting from an empty one leaves exactly the
// message, with no path before it.
std::string message_of(const FileResult& result) {
  std::string line;
  append_message(result, &line);
  return line;
}

TEST(Outcome, EveryMessage) {
  struct Case {
    FileResult result;
    const char* message;
  };
  // The innermost braces hold the walk's outcome and, for an unknown record, its type and offset;
  // a FileStep may follow them. The type is printed as two upper-case hex digits and the offset as
  // at least eight, so 0x1F gives 0000001F. A FileStep either supplies the message itself, as
  // not_opened does, or lengthens the outcome's, as stamp_not_restored does.
  const Case cases[] = {
      {{{Outcome::converted}}, "- Converted"},
      {{{Outcome::would_convert}}, "- Would be converted"},
      {{{Outcome::already_converted}}, "- Has already been converted"},
      {{{Outcome::incorrect_version}}, "- Incorrect Screen Version"},
      {{{Outcome::not_screen_object}}, "- is not a QUORVEL Screen Object"},
      {{{Outcome::unknown_record, 0x82, 0}}, "- Unknown record type 82 at 00000000"},
      {{{Outcome::unknown_record, 0x0A, 0x1F}}, "- Unknown record type 0A at 0000001F"},
      // Past 4 GiB the offset takes more than eight digits.
      {{{Outcome::unknown_record, 0xFF, 0x123456789AB}}, "- Unknown record type FF at 123456789AB"},
      {{{Outcome::damaged}}, "- Damaged Screen Object"},
      {{{Outcome::read_error}}, "- Error reading Screen Object"},
      {{{Outcome::write_error}}, "- Error writing Screen Object"},
      {{{Outcome::half_written}}, "- Error writing Screen Object; its header may be half-written"},
      {{{}, FileStep::not_opened}, "- Error opening Screen Object"},
      {{{Outcome::converted}, FileStep::stamp_not_restored}, "- Converted, but its last-write time could not be restored"},
  };
  for (const Case& c : cases) EXPECT_EQ(message_of(c.result), c.message);
  // EXPECT_STREQ compares the characters; EXPECT_EQ on two C strings would compare their
  // addresses.
  EXPECT_STREQ(directory_message(DirectoryProblem::not_found), "- Directory not found");
  EXPECT_STREQ(directory_message(DirectoryProblem::unreadable), "- Error reading directory");
}

}  // namespace
}  // namespace haldrix
