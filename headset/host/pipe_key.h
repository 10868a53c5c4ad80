// The pipe key shared with the client: 32 bytes, read from the file named by
// PARLUNE_HEADSET_KEY_FILE (64 hexadecimal digits, optionally followed by a
// line break; the file must be a regular file of the effective user that
// nobody else can read or write, and not a symbolic link). The key is read
// afresh for each use and never kept.
#ifndef HEADSET_HOST_PIPE_KEY_H_
#define HEADSET_HOST_PIPE_KEY_H_

#include <cstdint>
#include <string>

// Reads the key file into `key`; on failure wipes `key` and sets `error`.
bool ReadPipeKey(std::uint8_t key[32], std::string* error);

// Makes the string cipher take its key from the key file.
void UsePipeKeyFile();

#endif  // HEADSET_HOST_PIPE_KEY_H_
