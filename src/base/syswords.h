// What a refused system call means, in the program's own words: the C library's texts are
// English and name calls a user never made, so every failure that reaches a person says the
// errno through this one table instead.
#pragma once

#include <string>
#include <system_error>

namespace qv {

// A sentence for an errno, worded to follow a file's name or a colon ("不存在", "没有读写权限…");
// an errno without a sentence of its own still reads as the program's ("系统报错（错误码 N）").
std::string SystemWords(int err);

// The same for an error code: the errno of the system and generic categories, else the code's
// number without the library's text.
std::string SystemWords(const std::error_code& ec);

// Why an archive could not be read, from the archive library's errno (archive_errno): a refused
// system call in the words above, anything else (a damaged or unknown format, the library's own
// -1) as a damaged archive.
std::string ArchiveWords(int err);

}  // namespace qv
