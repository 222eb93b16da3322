// The page table compiled into the program from the page's build output (library varn-page).
#pragma once

#include "varn/shell/assets.hpp"

namespace varn::shell {

EmbeddedPage embedded_page();

}  // namespace varn::shell
