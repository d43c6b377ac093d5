/*
 * Checks NationName by exact name for chosen codes, then by a sweep from 0 to 100 that settles
 * which codes have a name at all.
 */
#include <gtest/gtest.h>

#include <string>

#include "nation_table.h"

namespace {

TEST(NationTable, NamesByCode) {
  struct Case {
    long code;
    const char* name;
  };
  const Case cases[] = {
      {1, "汉"},        {2, "蒙古"},    {29, "柯尔克孜"}, {43, "乌孜别克"}, {56, "基诺"}, {57, ""},
      {58, ""},         {59, "穿青人"}, {60, "家人"},     {61, ""},         {96, ""},     {97, "其他"},
      {98, "外国血统"}, {99, ""},       {100, ""},        {0, ""},          {101, ""},    {-1, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.name, std::string(qv::card::NationName(c.code))) << c.code;
  // Names for 1 to 56, 59, 60, 97 and 98; every other code is empty.
  for (long code = 0; code <= 100; ++code) {
    bool expected = (code >= 1 && code <= 56) || code == 59 || code == 60 || code == 97 || code == 98;
    // Only emptiness is compared here, so a wrong name for a code outside the cases above would
    // pass.
    EXPECT_EQ(expected, !qv::card::NationName(code).empty()) << code;
  }
}

}  // namespace
