/*
 * Pins down the numeric value of the library's error codes and the text nubraerror gives for them.
 * One static table holds the expected rows, and the first test walks it twice per row: once to
 * compare the constant from the header with a number typed out here, once to look the number up
 * and compare the message. The second test asks for numbers that have no row and expects a
 * generated text that contains the number. The two lists therefore have to stay disjoint.
 */
#include "error_numbers.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

// Every code of the table: its constant, its value and its message.
struct ErrorCase {
    // Filled from the name in error_numbers.h, so a constant that is renamed or removed there
    // stops this file from compiling, before a test can run.
    int constant;
    // Typed out by hand and not derived from the constant. This independence is what lets the
    // comparison notice a renumbered constant; writing the name in both columns would make the
    // check compare a value with itself.
    int code;
    // Compared character by character, so case and punctuation count: "Invalid account key" starts
    // with a capital while "invalid URL" does not.
    const char* text;
};

// The rows run from 0 through the HTTP statuses and then down from -100 to -237, with holes in the
// numbering. A new code needs a row here, and if it fills a hole its number must also leave the
// list in the second test. For example, a row for -135 would contradict that list, which expects
// "Error -135". The order of rows has no effect on the result, but keeping it sorted makes the
// holes easy to find.
const ErrorCase kErrorTable[] = {
    {NUBRA_SUCCESS, 0, "Success"},
    {HTTP_STATUS_NOT_FOUND, 404, "HTTP file not found"},
    {HTTP_STATUS_PROXY_AUTH_REQ, 407, "HTTP proxy authentication failure"},
    {HTTP_STATUS_RANGE_NOT_SATISFIABLE, 416, "HTTP range request error"},
    {HTTP_STATUS_INTERNAL_SERVER_ERROR, 500, "HTTP internal server error"},
    {HTTP_STATUS_NOT_IMPLEMENTED, 501, "HTTP not implemented"},
    {HTTP_STATUS_BAD_GATEWAY, 502, "HTTP bad gateway"},
    {HTTP_STATUS_SERVICE_UNAVAILABLE, 503, "HTTP service unavailable"},
    {HTTP_STATUS_GATEWAY_TIMEOUT, 504, "HTTP gateway timeout"},
    {ERR_SELECT_FAILED, -100, "select() failed"},
    {ERR_MALLOC_FAILED, -101, "malloc() failed"},
    {ERR_READ_FAILED, -102, "read() failed"},
    {ERR_WRITE_FAILED, -103, "write() failed"},
    {ERR_FREAD_FAILED, -104, "fread() failed"},
    {ERR_FWRITE_FAILED, -105, "fwrite() failed"},
    {ERR_SYSTEM_IO, -106, "system I/O error"},
    {ERR_CONNECT_FAILED, -107, "connect() failed"},
    {ERR_FOPEN_FAILED, -108, "fopen() failed"},
    {ERR_RENAME_FAILED, -109, "rename() failed"},
    {ERR_UNLINK_FAILED, -110, "unlink() failed"},
    {ERR_OPENDIR_FAILED, -111, "opendir() failed"},
    {ERR_UNEXPECTED_XML_TAG, -112, "unexpected XML tag or syntax"},
    {ERR_CANT_RESOLVE_HOSTNAME, -113, "can't resolve hostname"},
    {ERR_FILE_DOWNLOAD_TIMED_OUT, -114, "file download timed out"},
    {ERR_FILE_UPLOAD_TIMED_OUT, -115, "file upload timed out"},
    {ERR_UNEXPECTED_NULL_POINTER, -116, "unexpected null pointer"},
    {ERR_UNEXPECTED_NEGATIVE_VALUE, -117, "unexpected negative value"},
    {ERR_BUFFER_OVERFLOW, -118, "buffer overflow"},
    {ERR_MD5_CHECKSUM_FAILED, -119, "md5 checksum failed for file"},
    {ERR_RSA_KEY_CHECK_FAILED, -120, "RSA key check failed for file"},
    {ERR_OPEN_FAILED, -121, "open() failed"},
    {ERR_DUP_FAILED, -122, "dup() failed"},
    {ERR_NO_SIGNATURE, -123, "no signature"},
    {ERR_THREAD_FAILURE, -124, "thread failure"},
    {ERR_CAUGHT_SIGNAL, -125, "caught signal"},
    {ERR_BAD_FILE_FORMAT, -126, "bad file format"},
    {ERR_TRANSIENT_UPLOAD, -127, "transient upload error"},
    {ERR_PERMANENT_UPLOAD, -128, "permanent upload error"},
    {ERR_PREFS_FORBID_WORK, -129, "user preferences say can't start work"},
    {ERR_ALREADY_ATTACHED_TO_PROJECT, -130, "already attached to project"},
    {ERR_FILE_SIZE_TOO_BIG, -131, "file size too big"},
    {ERR_GETRUSAGE_FAILED, -132, "getrusage() failed"},
    {ERR_BENCHMARK_FAILED, -133, "benchmark failed"},
    {ERR_HEX_KEY_DATA_BAD, -134, "hex format key data bad"},
    {ERR_DB_NO_ROWS_FOUND, -136, "no database rows found in lookup/enumerate"},
    {ERR_DB_LOOKUP_NOT_UNIQUE, -137, "database lookup not unique"},
    {ERR_DB_CANT_CONNECT, -138, "can't connect to database"},
    {ERR_FGETS_FAILED, -139, "gets()/fgets() failedj"},
    {ERR_FSCANF_FAILED, -140, "scanf()/fscanf() failed"},
    {ERR_READDIR_FAILED, -143, "readdir() failed"},
    {ERR_SHMGET_FAILED, -144, "shmget() failed"},
    {ERR_SHMCTL_FAILED, -145, "shmctl() failed"},
    {ERR_SHMAT_FAILED, -146, "shmat() failed"},
    {ERR_FORK_FAILED, -147, "fork() failed"},
    {ERR_EXEC_FAILED, -148, "exec() failed"},
    {ERR_PROCESS_DIDNT_EXIT, -149, "process didn't exit"},
    {ERR_SYSCALL_NOT_IMPLEMENTED, -150, "system call not implemented"},
    {ERR_GETHOSTNAME_FAILED, -151, "gethostname() failed"},
    {ERR_NETOPEN_FAILED, -152, "netopen() failed"},
    {ERR_SOCKET_FAILED, -153, "socket() failed"},
    {ERR_FCNTL_FAILED, -154, "fcntl() failed"},
    {ERR_AUTHENTICATION, -155, "authentication error"},
    {ERR_SCHED_SHMEM_BAD, -156, "scheduler shared memory contents bad"},
    {ERR_ASYNC_SELECT_FAILED, -157, "async select() failed"},
    {ERR_BAD_RESULT_STATE, -158, "bad result state"},
    {ERR_DB_CANT_INIT, -159, "can't init database"},
    {ERR_STATE_FILE_REDUNDANT, -160, "state files have redundant entries"},
    {ERR_NOT_FOUND, -161, "not found"},
    {ERR_NO_EXIT_STATUS, -162, "no exit status in scheduler request"},
    {ERR_FILE_MISSING, -163, "file missing"},
    {ERR_SEMGET_FAILED, -165, "semget() failed"},
    {ERR_SEMCTL_FAILED, -166, "semctl() failed"},
    {ERR_SEMOP_FAILED, -167, "semop() failed"},
    {ERR_FTOK_FAILED, -168, "ftok() failed"},
    {ERR_SOCKS_UNKNOWN, -169, "SOCKS: unknown error"},
    {ERR_SOCKS_REQUEST_FAILED, -170, "SOCKS: request failed"},
    {ERR_SOCKS_BAD_USER_PASSWORD, -171, "SOCKS: bad user password"},
    {ERR_SOCKS_UNKNOWN_SERVER_VERSION, -172, "SOCKS: unknown server version"},
    {ERR_SOCKS_UNSUPPORTED, -173, "SOCKS: unsupported"},
    {ERR_SOCKS_CANT_REACH_HOST, -174, "SOCKS: can't reach host"},
    {ERR_SOCKS_CONNECTION_REFUSED, -175, "SOCKS: connection refused"},
    {ERR_TIMER_INIT, -176, "timer init"},
    {ERR_INVALID_PARAMETER, -178, "invalid parameter"},
    {ERR_SIGNAL_OP, -179, "signal op"},
    {ERR_BIND_FAILED, -180, "bind() failed"},
    {ERR_LISTEN_FAILED, -181, "listen() failed"},
    {ERR_TIMEOUT, -182, "timeout"},
    {ERR_PROJECT_DOWN, -183, "project down"},
    {ERR_TRANSIENT_HTTP, -184, "transient HTTP error"},
    {ERR_RESULT_START_FAILED, -185, "result start failed"},
    {ERR_RESULT_DOWNLOAD_FAILED, -186, "result download failed"},
    {ERR_RESULT_UPLOAD_FAILED, -187, "result upload failed"},
    {ERR_INVALID_URL, -189, "invalid URL"},
    {ERR_BAD_MAJOR_VERSION, -190, "bad major version"},
    {ERR_NO_OPTION, -191, "no option"},
    {ERR_MKDIR_FAILED, -192, "mkdir() failed"},
    {ERR_INVALID_EVENT, -193, "invalid event"},
    {ERR_ALREADY_RUNNING, -194, "already running"},
    {ERR_NO_APP_VERSION, -195, "no app version"},
    {ERR_WORKUNIT_DONE_BY_USER, -196, "user already did result for this workunit"},
    {ERR_ABORTED_VIA_GUI, -197, "result aborted via GUI"},
    {ERR_INSUFFICIENT_RESOURCES, -198, "insufficient resources"},
    {ERR_RETRY, -199, "retry"},
    {ERR_WRONG_SIZE, -200, "wrong size"},
    {ERR_USER_PERMISSION, -201, "user permission"},
    {ERR_SHMEM_NAME, -202, "can't get shared mem segment name"},
    {ERR_NO_NETWORK_CONNECTION, -203, "no available network connection"},
    {ERR_IN_PROGRESS, -204, "operation in progress"},
    {ERR_BAD_EMAIL_ADDRESS, -205, "bad email address"},
    {ERR_BAD_PASSWORD, -206, "bad password"},
    {ERR_ACCOUNT_CREATION_DISABLED, -208, "account creation disabled"},
    {ERR_MASTER_PAGE_DOWNLOAD_START, -209, "Couldn't start master page download"},
    {ERR_MASTER_PAGE_DOWNLOAD, -210, "Couldn't download master page"},
    {ERR_MASTER_PAGE_PARSE, -211, "Couldn't parse master page"},
    {ERR_INVALID_ACCOUNT_KEY, -212, "Invalid account key"},
    {ERR_ACCOUNT_FILE_WRITE, -213, "Couldn't write account file"},
    {ERR_FFLUSH_FAILED, -216, "fflush() failed"},
    {ERR_FSYNC_FAILED, -217, "fsync() failed"},
    {ERR_TRUNCATE_FAILED, -218, "truncate() failed"},
    {ERR_GETGRNAM_FAILED, -222, "getgrnam() failed"},
    {ERR_CHOWN_FAILED, -223, "chown() failed"},
    {ERR_PERMANENT_HTTP, -224, "permanent HTTP error"},
    {ERR_BAD_FILE_NAME, -225, "file name is empty or has '..'"},
    {ERR_APP_EXITED_TOO_OFTEN, -226, "application exited too many times"},
    {ERR_RMDIR_FAILED, -227, "rmdir() failed"},
    {ERR_SYMLINK_FAILED, -229, "symlink() failed"},
    {ERR_DB_CONNECTION_LOST, -230, "DB connection lost during enumeration"},
    {ERR_ENCRYPTION, -231, "encryption error"},
    {ERR_ABORTED_ON_CLIENT_EXIT, -232, "job was aborted on client exit"},
    {ERR_PROC_ENTRY_PARSE, -235, "a /proc entry was not parsed correctly"},
    {ERR_PIPE_FAILED, -237, "pipe() failed"},
};

TEST(NubraError, EveryCodeHasItsConstantAndFixedMessage) {
    // Both checks below are EXPECT and not ASSERT, so a mismatch in one row doesn't end the loop
    // and a single run reports each row that differs.
    for (const ErrorCase& c : kErrorTable) {
        // Guards the number itself, which matters wherever it is stored or exchanged as a plain
        // integer. If ERR_RETRY became -300, this line would fail with "retry" as the hint, since
        // -300 is not -199.
        EXPECT_EQ(c.constant, c.code) << c.text;
        // The lookup uses the typed number and not the constant, so the message check stays
        // meaningful even when the line above has failed. Wrapping the result in std::string makes
        // the comparison one of contents; two plain char pointers would be compared by address. It
        // also requires a non-null result, because a std::string can't be built from a null
        // pointer.
        EXPECT_EQ(std::string(nubraerror(c.code)), c.text) << c.code;
    }
}

// Values between, around and beyond the table have no message of their own.
TEST(NubraError, GapsAndOutOfRangeValuesAreNumbered) {
    // The negative values cover each hole between -100 and -237, such as -141 and -142 between
    // -140 and -143, plus neighbours just outside both ends: -99, -238 and -239. The positive ones
    // sit beside the HTTP rows: 403 and 405 around 404, 415 and 417 around 416, 499 and 505 around
    // the run from 500 to 504. INT_MIN and INT_MAX check that the extremes of int are still
    // printed correctly.
    const int others[] = {-1,   -50,  -99,  -135, -141, -142, -164, -177, -188, -207, -214, -215,
                          -219, -220, -221, -228, -233, -234, -236, -238, -239, -1000, INT_MIN,
                          1,    64,   99,   100,  200,  403,  405,  415,  417,  499,  505, 100000, INT_MAX};
    for (int code : others) {
        // The sign belongs to the text: -1 gives "Error -1" and INT_MIN gives "Error -2147483648"
        // with a 32-bit int. A formatter that negated the value first would overflow there, as
        // INT_MIN has no positive counterpart.
        EXPECT_EQ(std::string(nubraerror(code)), "Error " + std::to_string(code));
    }
}

}  // namespace
