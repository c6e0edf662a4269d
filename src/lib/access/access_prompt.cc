/*
 * Builds the warning dialog that asks the user for access to a path, and turns the dialog's answer
 * back into a grant. Both halves share the button labels, and root_offered must tell whether the
 * prompt was built with a root, because the same answer can mean different things with and without
 * one. An answer that does not fit its case is a refusal.
 */
#include "lib/access/access_prompt.h"

#include <vector>

#include <fmt/format.h>

namespace torvane {

MessageDialog access_prompt(std::string_view norm, AccessKind kind, bool is_folder,
                            const std::optional<std::string>& root) {
  std::vector<std::string> paragraphs{
      fmt::format("Torvane was asked to {} this {}:", kind == AccessKind::Write ? "write to" : "read",
                  is_folder ? "folder" : "file"),
      escape_for_dialog(norm),
      "This location can hold keys, passwords or settings. Allow it only if you just opened or "
      "saved it yourself.",
  };
  MessageDialog dialog{.title = std::string(kAccessPromptTitle),
                       .text = {},
                       .kind = MessageKind::Warning,
                       .buttons = {}};
  // A root adds three paragraphs and a third button. The refusing button must stay last in both
  // lists, since the default is the last index: 2 here, 1 without a root.
  if (root) {
    paragraphs.push_back(fmt::format(
        "\"{}\" lets Torvane open and save every file in the linked folder", kAllowFolderLabel));
    paragraphs.push_back(escape_for_dialog(*root));
    paragraphs.push_back("without asking again, including hidden files such as .env and .git.");
    dialog.buttons = {std::string(kAllowFolderLabel), std::string(kAllowThisFileLabel),
                      std::string(kDenyLabel)};
  } else {
    dialog.buttons = {std::string(kAllowLabel), std::string(kDenyLabel)};
  }
  // Enter and Space on a prompt just shown refuse: a grant needs the user to move to it.
  dialog.default_button = dialog.buttons.size() - 1;
  for (std::size_t i = 0; i < paragraphs.size(); ++i) {
    if (i > 0) dialog.text += "\n\n";
    dialog.text += paragraphs[i];
  }
  return dialog;
}

PromptAnswer read_prompt_answer(const std::optional<std::string>& reported, bool root_offered) {
  if (!reported) return PromptAnswer::Refused;
  const std::string_view answer = *reported;
  if (answer == kAllowThisFileLabel) return PromptAnswer::PathGrant;
  if (answer == kAllowFolderLabel) {
    // With no root no folder was offered, so even the folder label grants only the path itself.
    return root_offered ? PromptAnswer::FolderGrant : PromptAnswer::PathGrant;
  }
  if (root_offered) {
    if (answer == "yes") return PromptAnswer::FolderGrant;
    if (answer == "no") return PromptAnswer::PathGrant;
    return PromptAnswer::Refused;
  }
  // "yes" and "no" belong to the prompt with a root; here they end in the refusal below.
  if (answer == "ok" || answer == kAllowLabel) return PromptAnswer::PathGrant;
  return PromptAnswer::Refused;
}

}  // namespace torvane
