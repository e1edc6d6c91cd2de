// Input unzipping and output zipping of the job runner: the input archives
// named in job.xml are unpacked into the working (slot) directory before the
// first task; the initial file list records the directory's first content;
// after the last task the new files whose names match the output patterns
// are packed into the output archive. Messages go to standard error without
// the log prefix; every fatal failure ends the process with status 1.
#ifndef NUBRA_WRAPPER_ZIP_IO_H
#define NUBRA_WRAPPER_ZIP_IO_H

#include <string>
#include <vector>

#define INITIAL_FILE_LIST "initial_file_list"
#define INITIAL_FILE_LIST_TEMP "initial_file_list_temp"
#define TEMP_ZIP_NAME "temp.zip"

// Unpacks each archive of unzip_filenames that exists in the working
// directory (through its soft-link file, if any) into the working directory,
// then deletes the name itself (the link file, not the archive it names).
// A failed unpack: "nubra_unzip() error: %d\n" and exit status 1. A failed
// deletion: "nubra_delete_file() error: %d\n", and it goes on.
void do_unzip_inputs();

// Writes every entry name of the working directory, and the checkpoint's
// name, one per line, to initial_file_list_temp, forces it to disk and
// renames it to initial_file_list (the rename made durable too). Called
// before the first checkpoint is written. Exit status 1
// with a message when the directory cannot be listed, the temporary file
// cannot be created or written, or the rename fails
// ("nubra_rename() error: %d\n").
void get_initial_file_list();

// Appends the entries of initial_file_list (white space stripped from both
// ends of each line) to names; a missing file adds nothing.
void read_initial_file_list(std::vector<std::string>& names);

// Appends the entry names of the working directory that are not in the
// initial file list and match one of zip_patterns, in listing order. A
// matching entry that is not a regular file (links followed) is left out
// with the line "%s matches but is a directory; not archived" (or "a FIFO",
// "not a regular file"): the archive stores regular files only.
// Exit status 1 with a message when the directory cannot be listed, or when
// a pattern gives no answer for a name ("re_exec_w() failed: ..." with the
// code, the pattern and the name).
void get_zip_inputs(std::vector<std::string>& files);

// With an output archive named and no file of that name present: builds
// temp.zip from get_zip_inputs and renames it to the resolved output name.
// No new file matching gives an archive of no members. Failures:
// "nubra_zip() failed: %d\n" or "failed to rename temp.zip: %d\n", exit 1.
void do_zip_outputs();

// True when text equals one of list's entries exactly.
bool in_vector(const std::string& text, const std::vector<std::string>& list);

#endif
