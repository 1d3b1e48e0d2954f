// SPDX-License-Identifier: MIT
// Writes the form table generated from FORMS (FormTable.h) into the header
// given, in place of the one it holds: `make docs` runs it on
// image_filter/RowPlan.h. Exit status 1 when the header holds no table.
#include "FormTable.h"

#include <cstdio>
#include <fstream>
#include <sstream>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: form_table HEADER\n");
    return 2;
  }
  std::stringstream in;
  in << std::ifstream(argv[1], std::ios::binary).rdbuf();
  std::string text = in.str();
  size_t begin = 0, end = 0;
  if (!formtable::Find(text, &begin, &end)) {
    std::fprintf(stderr, "form_table: %s holds no form table\n", argv[1]);
    return 1;
  }
  const std::string rows = formtable::Rows();
  if (text.compare(begin, end - begin, rows) == 0) return 0;
  text.replace(begin, end - begin, rows);
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << text;
  return out ? 0 : 1;
}
