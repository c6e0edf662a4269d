/*
 * Asks through a blocking warning dialog, with button 0 as the default, and takes any answer but
 * that button's exact label as no.
 */
#include "lib/access/delete_confirmation.h"

#include <string_view>
#include <utility>

namespace torvane {

bool confirm_permanent_delete(Shell& shell, std::string text) {
  constexpr std::string_view kDeleteButton = "Delete Permanently";
  const MessageDialog dialog{"Delete Permanently?", std::move(text), MessageKind::Warning,
                             {std::string(kDeleteButton), "Cancel"}, 0};
  return shell.message_blocking(dialog) == kDeleteButton;
}

}  // namespace torvane
