// The manual as its reader sees it: its roff source made plain text, on
// one line, for tests that look for the tool's own words in it.
#ifndef HALDRIX_TESTS_MANUAL_TEXT_H_
#define HALDRIX_TESTS_MANUAL_TEXT_H_

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace haldrix::testing {

/// The whole file at `path`; empty (and a failed test) if it cannot be read.
inline std::string read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// `text` with every run of white space, line ends included, made one space.
inline std::string one_line(const std::string& text) {
  std::string line;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!line.empty() && line.back() != ' ') line += ' ';
    } else {
      line += c;
    }
  }
  return line;
}

/// The text a reader of the manual sees, from its roff source: comments
/// dropped, a request's name dropped and its quotes taken off, font changes
/// taken out, and the escapes for "-", "'", "\" and the empty ones undone.
inline std::string roff_text(const std::string& roff) {
  std::istringstream lines(roff);
  std::string text;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(".\\\"", 0) == 0) continue;
    if (!line.empty() && (line[0] == '.' || line[0] == '\'')) {
      const std::size_t end = line.find(' ');
      line = end == std::string::npos ? "" : line.substr(end + 1);
      std::erase(line, '"');
    }
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] != '\\' || i + 1 == line.size()) {
        text += line[i];
        continue;
      }
      const char next = line[++i];
      if (next == 'f') {
        // \fB, \fI, \fR, \fP; \f(XX; \f[NAME].
        if (i + 1 < line.size() && line[i + 1] == '(') i += 3;
        else if (i + 1 < line.size() && line[i + 1] == '[') i = line.find(']', i);
        else ++i;
        if (i == std::string::npos) break;
      } else if (next == '(') {
        const std::string name = line.substr(i + 1, 2);
        text += name == "aq" ? "'" : name == "dq" ? "\"" : name == "em" ? "--" : " ";
        i += 2;
      } else if (next == '-') {
        text += '-';
      } else if (next == 'e' || next == '\\') {
        text += '\\';
      } else if (next == ' ') {
        text += ' ';
      } else if (next != '&' && next != '%' && next != ':') {
        text += next;
      }
    }
    text += '\n';
  }
  return text;
}

}  // namespace haldrix::testing

#endif  // HALDRIX_TESTS_MANUAL_TEXT_H_
