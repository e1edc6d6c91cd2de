// Walking the numbered entries of a /proc directory (process ids in /proc,
// thread ids in /proc/self/task) with system calls only, so that a fatal
// signal's handler may do it: no allocation, no stdio, no locks.
#ifndef NUBRA_NUMERIC_ENTRIES_H
#define NUBRA_NUMERIC_ENTRIES_H

// Calls each(id, ctx) for every entry of directory path whose name is a
// positive decimal number. Returns how many of those calls returned true;
// 0 when the directory cannot be opened (a read that fails part-way ends
// the walk with what was counted).
int for_each_numeric_entry(const char* path, bool (*each)(long id, void* ctx), void* ctx);

#endif
