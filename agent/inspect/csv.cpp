#include "agent/inspect/csv.h"

namespace corvella_agent::inspect {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

std::vector<std::vector<std::string>> rows(std::string_view in) {
  // Line ends are "\n" or "\r\n"; a lone "\r" at the end of a line counts as part of the end.
  std::string text;
  text.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n') continue;
    text += in[i];
  }
  std::vector<std::vector<std::string>> out;
  size_t pos = 0;
  const size_t n = text.size();
  while (pos < n) {
    if (text[pos] == '\n') {  // blank line
      ++pos;
      continue;
    }
    std::vector<std::string> record;
    bool end_of_record = false;
    while (!end_of_record) {
      // Leading white space goes; a field of nothing but white space ends the line.
      while (pos < n && is_space(text[pos]) && text[pos] != '\n') ++pos;
      std::string field;
      if (pos < n && text[pos] == '"') {
        ++pos;
        while (true) {
          if (pos >= n) return {};  // unterminated quote
          char c = text[pos++];
          if (c != '"') {
            field += c;
            continue;
          }
          if (pos < n && text[pos] == '"') {
            field += '"';
            ++pos;
            continue;
          }
          break;
        }
        if (pos >= n || text[pos] == '\n') {
          end_of_record = true;
          if (pos < n) ++pos;
        } else if (text[pos] == ',') {
          ++pos;
        } else {
          return {};  // something after the closing quote
        }
      } else {
        while (pos < n && text[pos] != ',' && text[pos] != '\n') {
          if (text[pos] == '"') return {};  // a bare quote in an unquoted field
          field += text[pos++];
        }
        if (pos >= n || text[pos] == '\n') {
          end_of_record = true;
          if (pos < n) ++pos;
        } else {
          ++pos;  // the ','
          if (pos >= n) {  // "a," at the very end: one more empty field
            record.push_back(std::move(field));
            field.clear();
            end_of_record = true;
          }
        }
      }
      record.push_back(std::move(field));
    }
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace corvella_agent::inspect
