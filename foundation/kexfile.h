#pragma once
// Small file services: names, the temporary directory and temporary files, safe temporary
// names for rewriting a file, existence tests, the colour-profile directory, and the removal of
// the temporary files this process made. Texts are returned by value; "" stands for "none".
#include <cstdint>
#include <string>

// Name and extension of a path, without its directories.
std::string FileNameWithExtension(const std::string& path);
// The temporary directory, or "" when there is none usable.
std::string TempDirectory();
// Creates a new empty file "KEX??????" in the temporary directory and returns its path, or "".
// The file is recorded so that DeleteTempFiles removes it.
std::string TempFileName();
bool IsRegularFile(const std::string& path);
// Why the file cannot be opened for reading, in the system's words ("No such file or
// directory", "Is a directory", "Permission denied"); "" when it can.
std::string FileOpenFailure(const std::string& path);

enum class ReadResult { Ok, CannotOpen, NotReadable };
// Reads a whole regular file of 1 ... maxBytes bytes into `bytes`. The file is opened without
// waiting, so a FIFO or a device in its place is refused at once (NotReadable) instead of
// blocking; CannotOpen sets the last-error code from errno.
ReadResult ReadRegularFile(const std::string& path, uint64_t maxBytes, std::string& bytes);
bool IsDirectory(const std::string& path);
// dir + name + ".~%02x" for the first i in 0..255 that names nothing, created empty and
// exclusively (never through a symbolic link); "" when all 256 exist or creation fails.
// The returned name is recorded so that DeleteTempFiles removes a leftover of an interrupted save.
std::string SafeTempName(const std::string& path);
// The colour-profile directory with a trailing "/".
std::string ColorDirectory();
// Deletes the temporary files and leftover safe temporary files that this process created.
void DeleteTempFiles();
// Deletes every regular file of directory + pattern.
void DeleteMatching(const std::string& directory, const std::string& pattern);
// Records a file for DeleteTempFiles (for temporary files made by other means); Forget drops it
// (for a temporary file that became a real one, for example by a rename).
void RegisterTempFile(const std::string& path);
void ForgetTempFile(const std::string& path);
