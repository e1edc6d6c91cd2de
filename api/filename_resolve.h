// Logical-to-physical file name resolution. In the slot directory a logical
// name is the file itself, a symbolic link, or a soft-link file whose first
// line holds <soft_link>PATH</soft_link> naming the real file.
#ifndef NUBRA_FILENAME_RESOLVE_H
#define NUBRA_FILENAME_RESOLVE_H

#include <string>

// Writes the physical name of virtual_name into physical_name (capacity len,
// cut to len-1 bytes). A name that is a symbolic link, cannot be opened, is
// empty or is not a soft-link file resolves to itself. Returns 0;
// ERR_UNEXPECTED_NULL_POINTER when virtual_name is null (physical_name
// untouched); ERR_INVALID_PARAMETER when physical_name is null or len < 1.
int nubra_resolve_filename(const char* virtual_name, char* physical_name, int len);
// The same with a string result (soft-link paths cut to 1023 bytes).
int nubra_resolve_filename_s(const char* virtual_name, std::string& physical_name);
// Writes "projects/" + escape_project_url(url) into dir (capacity dir_len,
// cut to dir_len-1 bytes). 0; ERR_BUFFER_OVERFLOW when the result was cut;
// ERR_INVALID_PARAMETER when dir is null or dir_len < 1.
int url_to_project_dir(const char* url, char* dir, int dir_len);

#endif
