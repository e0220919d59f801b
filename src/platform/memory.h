// The process heap. A run makes and frees many small records and buffers
// (a task per file, a copy of each file's bytes); on some systems taking
// fresh memory from the system costs more than the work done in it.
#pragma once

namespace kvr::platform {

// Readies the heap for such a run: memory given back by the program is kept
// for reuse instead of being returned to the system and taken again, and
// the heap grows in large steps made of large pages where the system has
// them. Call once, first thing in main, before any other thread starts.
void TuneHeap();

}  // namespace kvr::platform
