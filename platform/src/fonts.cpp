/*
 * Resolves a fontconfig name pattern to the file and face index of the best match. Each call loads
 * a configuration of its own and destroys it before returning.
 */
#include "platform/fonts.h"

#include <fontconfig/fontconfig.h>

namespace qv::fonts {

FontFile MatchFont(const char* text) {
  FontFile font;
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (!config) return font;
  if (FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(text))) {
    // Both substitutions must come before FcFontMatch, which relies on the rules and defaults they
    // add.
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result;
    FcPattern* match = FcFontMatch(config, pattern, &result);
    FcChar8* file = nullptr;
    if (match && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file) {
      font.path = reinterpret_cast<const char*>(file);
      FcPatternGetInteger(match, FC_INDEX, 0, &font.index);
    }
    if (match) FcPatternDestroy(match);
    FcPatternDestroy(pattern);
  }
  FcConfigDestroy(config);
  return font;
}

}  // namespace qv::fonts
