#include "nation_table.h"

namespace qv::card {

// Codes 1 to 56 are the short names of the national standard; 59 and 60 two
// further groups; 97 and 98 two general entries. Ten codes a row, from 0.
// clang-format off
const std::array<std::string_view, 101> NationTable = {
    "", "汉", "蒙古", "回", "藏", "维吾尔", "苗", "彝", "壮", "布依",  // 0
    "朝鲜", "满", "侗", "瑶", "白", "土家", "哈尼", "哈萨克", "傣", "黎",  // 10
    "傈僳", "佤", "畲", "高山", "拉祜", "水", "东乡", "纳西", "景颇", "柯尔克孜",  // 20
    "土", "达斡尔", "仫佬", "羌", "布朗", "撒拉", "毛南", "仡佬", "锡伯", "阿昌",  // 30
    "普米", "塔吉克", "怒", "乌孜别克", "俄罗斯", "鄂温克", "德昂", "保安", "裕固", "京",  // 40
    "塔塔尔", "独龙", "鄂伦春", "赫哲", "门巴", "珞巴", "基诺", "", "", "穿青人",  // 50
    "家人", "", "", "", "", "", "", "", "", "",  // 60
    "", "", "", "", "", "", "", "", "", "",  // 70
    "", "", "", "", "", "", "", "", "", "",  // 80
    "", "", "", "", "", "", "", "其他", "外国血统", "",  // 90
    "",  // 100
};
// clang-format on

std::string_view NationName(long code) {
  if (code < 1 || code > 100) return {};
  return NationTable[static_cast<size_t>(code)];
}

}  // namespace qv::card
