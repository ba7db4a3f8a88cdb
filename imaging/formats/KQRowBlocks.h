#pragma once
// A writer's rows coded a block at a time: a large picture with a thread to spare codes its blocks
// of rows there while the caller writes the blocks before them to the stream; alone, a row at a
// time. The bytes are those of the rows in order, whatever the number of threads.
#include <cstdint>
#include <functional>

#include "KQStreamClasses.h"

// Rows 0 .. rows - 1 of `rowBytes` bytes each, coded by code(row, dst) into a zeroed buffer (so
// padding it does not write stays 0) and written to `s` in order. `pixels` sizes the thread loan.
void KQWriteRowBlocks(TKQCustomBufferedStream& s, uint64_t pixels, int64_t rows, int64_t rowBytes,
                      const std::function<void(int64_t row, uint8_t* dst)>& code);
