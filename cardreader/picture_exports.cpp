// Pictures of both faces of the last identity card read.
#include "card_picture.h"
#include "id_card.h"
#include "nymbra.h"
#include "qv_export.h"

namespace {

// A copy of the last card's texts taken first, so the two faces show one card.
nymbra::pic::CardTexts TextsOfLastCard() {
  const nymbra::IdCardInfo& info = nymbra::IdCardModule().info;
  return {info.name, Qv_IDCard_GetSex(), Qv_IDCard_GetNation(), info.birth,  info.address,
          info.id,   info.department,    info.startDate,        info.endDate};
}

}  // namespace

QV_EXPORT int Qv_IdCard_GetPicture(const char* photoPath, const char* frontPath, const char* backPath) {
  nymbra::pic::CardTexts texts = TextsOfLastCard();
  int r = nymbra::pic::DrawCardFront(texts, photoPath, frontPath);
  if (r == 0) r = nymbra::pic::DrawCardBack(texts, backPath);
  return r;
}
