// The access prompt: its text, with the path escaped as every dialog escapes names, its buttons
// (the refusing one the default), and how the answer reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/access/grant_policy.h"
#include "platform/shell/shell.h"

namespace torvane {

// The prompt's title and button labels.
inline constexpr std::string_view kAccessPromptTitle = "Allow file access?";
inline constexpr std::string_view kAllowFolderLabel = "Allow folder";
inline constexpr std::string_view kAllowThisFileLabel = "Allow this file";
inline constexpr std::string_view kAllowLabel = "Allow";
inline constexpr std::string_view kDenyLabel = "Deny";

// With a root the buttons are "Allow folder" (yes), "Allow this file" (no), "Deny" (cancel);
// without one "Allow" (ok), "Deny" (cancel). `is_folder`: the path names an existing folder.
MessageDialog access_prompt(std::string_view norm, AccessKind kind, bool is_folder,
                            const std::optional<std::string>& root);

enum class PromptAnswer { Refused, PathGrant, FolderGrant };
// The dialog facility reports either the pressed button's role ("yes", "no", "ok", "cancel")
// or its label; none (closed, not shown) is a refusal.
PromptAnswer read_prompt_answer(const std::optional<std::string>& reported, bool root_offered);

}  // namespace torvane
