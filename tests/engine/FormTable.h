// SPDX-License-Identifier: MIT
// The form table of RowPlan.h as FORMS and FACTS state it: a row per form,
// its clauses joined by "or", each clause its facts in FACTS order. The
// table is the comment's run of lines from "// | form |" on that start with
// "// | "; `make docs` rewrites it (form_table) and PlanTest compares it.
#ifndef TESTS_ENGINE_FORMTABLE_H
#define TESTS_ENGINE_FORMTABLE_H

#include "RowPlan.h"

#include <string>

namespace formtable {

// One clause in words: "always" where it asks for nothing.
inline std::string Clause(const image_filter::FormClause& c) {
  std::string words;
  for (size_t f = 0; f < image_filter::FACT_COUNT; ++f) {
    const image_filter::FactEntry& fact = image_filter::FACTS[f];
    const char* word = (c.holds & fact.fact) != 0   ? fact.holds
                       : (c.fails & fact.fact) != 0 ? fact.fails
                                                    : nullptr;
    if (word != nullptr) words += (words.empty() ? "" : ", ") + std::string(word);
  }
  return words.empty() ? "always" : words;
}

// The table's lines, its heading first.
inline std::string Rows() {
  std::string rows = "// | form | chosen when | runs it |\n";
  for (size_t i = 0; i < image_filter::FORM_COUNT; ++i) {
    const image_filter::FormEntry& e = image_filter::FORMS[i];
    rows += std::string("// | ") + e.name + " | ";
    for (size_t c = 0; c < e.clauses; ++c) rows += (c != 0 ? "; or " : "") + Clause(e.when[c]);
    rows += std::string(" | ") + e.runner + " |\n";
  }
  return rows;
}

// Where the table lies in `text`: its first byte and the byte past its last
// line; false when the text holds no heading.
inline bool Find(const std::string& text, size_t* begin, size_t* end) {
  *begin = text.find("// | form |");
  if (*begin == std::string::npos) return false;
  *end = *begin;
  while (text.compare(*end, 5, "// | ") == 0) {
    const size_t next = text.find('\n', *end);
    *end = next == std::string::npos ? text.size() : next + 1;
  }
  return true;
}

// The table as `text` holds it now ("" where it holds none).
inline std::string Current(const std::string& text) {
  size_t begin = 0, end = 0;
  return Find(text, &begin, &end) ? text.substr(begin, end - begin) : "";
}

}  // namespace formtable

#endif
