// Library start: the library's folder and the process-wide identity-card
// module are made when the library is loaded into a process.
#include "id_card.h"

namespace {

__attribute__((constructor)) void NymbraStart() {
  nymbra::LibraryDirectory();
  nymbra::IdCardModule();
}

}  // namespace
