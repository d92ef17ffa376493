#pragma once
// File names made from ids that peers choose (sync ids, transfer ids): every character but ASCII
// letters, digits, '-' and '_' becomes '_', so the name is one plain path component whatever the
// peer sent. Text that is not UTF-8 is read with U+FFFD for each bad sequence first.

#include <string>
#include <string_view>

namespace qel::store {

std::string safe_file_id(std::string_view id);

}  // namespace qel::store
