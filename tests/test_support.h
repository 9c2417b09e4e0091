// Helpers shared by the tests: scratch folders, files, child processes and
// private mount namespaces.
#ifndef TESTS_TEST_SUPPORT_H
#define TESTS_TEST_SUPPORT_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A fresh folder, removed with everything in it when the object goes.
struct scratch_folder {
    scratch_folder();
    ~scratch_folder();
    scratch_folder(const scratch_folder&) = delete;
    scratch_folder& operator=(const scratch_folder&) = delete;
    std::string path;
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

std::vector<uint8_t> read_bytes(const std::string& path);
std::string read_text(const std::string& path);  // empty when it cannot be read
std::vector<uint8_t> text_bytes(const std::string& text);
// Writes text to a new file at path, making its folders first; false when that fails.
bool write_text(const std::string& path, const std::string& text);
bool contains(const std::string& text, const std::string& part);

// LANG as a session sets it, for the tests that choose a language with
// LANGUAGE: a UTF-8 locale other than C's, since under C.UTF-8 some releases'
// C library ignores LANGUAGE (every locale comes from locales-all).
extern const char session_locale[];
bool entry_exists(const std::string& path);  // without following a link
std::vector<std::string> folder_entries(const std::string& path);  // sorted

// How the threads of a running process treat the signals asked, read from
// /proc: each that its calling thread blocks, and each that a thread beside
// it leaves unblocked ("TID: NAME"), a line each; and how many threads were
// seen beside it.
struct thread_signals {
    std::string blocked_by_the_calling_thread;
    std::string unblocked_beside_it;
    size_t threads_beside = 0;
};
thread_signals signals_of_threads(int pid, const std::vector<int>& asked);

// Noise, which deflates to about its own size: a project whose PNG takes
// some 1100 IDAT chunks, written in 9 segments, long enough to watch.
std::vector<uint8_t> long_project();

// The processes whose parent is pid (any of its threads), in order of their ids.
std::vector<int> child_processes(int pid);

// pid and every process below it, pid first, each before its children.
std::vector<int> processes_below(int pid);

// A process's arguments, each followed by a space; empty once it has gone.
std::string command_line(int pid);

// Ends the programs this process started (SIGTERM) and takes back whatever
// they left below this process as the subreaper, all but the ones kept.
void end_and_reap(const std::vector<int>& programs, const std::vector<int>& kept);

// Whether a process below pid (pid itself aside) names text on its command line.
bool process_below_names(int pid, const std::string& text);

// Whether process pid sleeps (state S) in the kernel function named, as its
// wait channel shows it: "do_wait" in a wait for a child, "do_sys_poll" in
// poll, "wait_woken" in a read of a terminal that has no input. A process
// seen so, with nothing else that could wake it, is held at that point.
bool sleeps_in(int pid, const std::string& kernel_function);

// Runs body in a forked child and returns its exit status, or -1 when the
// child did not exit normally.
int run_in_child(const std::function<int()>& body);

// Whether this process may make a private mount namespace.
bool private_mounts_available();

// In a child: a private mount namespace (as root, or mapped to root in a new
// user namespace). 0 on success.
int enter_private_mounts();

struct program_result {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    std::string out;
    std::string err;
};

struct program_options {
    std::vector<std::string> environment;  // NAME=value, added to this process's own
    std::vector<std::string> unset;        // names taken out of the environment
    bool new_session = false;              // without a controlling terminal
    std::string folder;                    // working folder, when not empty
    long address_space_limit = 0;          // bytes, when not 0
    std::function<int()> setup;            // run in the child before exec; 0 to go on
    std::string error_file;                // a started program's standard error, when not empty
};

// The settings, after those given, that preload the tests' shim at shim_path
// into a program: by its name, found through the library path, since
// LD_PRELOAD splits its list at spaces and the build folder may hold one.
std::vector<std::string> shim_preloaded(const std::string& shim_path,
                                        std::vector<std::string> settings = {});

// The leak checker's setting that reads its suppressions from path, quoted
// for a path with spaces.
std::string leak_suppressions(const std::string& path);

// Runs a program with standard output and error captured; stdin is /dev/null.
// One that has not ended after 300 s is killed, with status -2.
program_result run_program(const std::vector<std::string>& arguments,
                           const program_options& options = program_options());

// Installs what build_folder built under prefix with cmake's --install
// (staged below destdir when it is not empty), then builds the MIME database
// there from the project's type and the freedesktop.org types, as
// /usr/share's holds them, so that the desktop's tools know the types with
// the prefix as their only data folder: the result of the step that failed,
// or of the last.
program_result install_with_type_database(const std::string& cmake,
                                          const std::string& build_folder,
                                          const std::string& prefix,
                                          const std::string& destdir = "");

// Starts a program without waiting for it; its output goes to /dev/null, and
// its standard error too unless options name a file for it.
int start_program(const std::vector<std::string>& arguments, const program_options& options);

// Waits for a started program; its exit status, or -1.
int wait_for_exit(int child);

// Checks condition every 5 ms until seconds have passed; whether it came true.
bool wait_until(const std::function<bool()>& condition, int seconds);

// Waits at most seconds for a started program, then kills it and gives -2.
int wait_for_exit_within(int child, int seconds);

// One call of the dialog tool as the recording stand-in logged it.
struct alert_call {
    std::vector<std::string> arguments;
};

std::vector<alert_call> read_alert_log(const std::string& path);

// Dismisses any dialog of the recording stand-in still waiting in the log
// folder logs (ALERT_RELEASE=logs/dismissed), so that the runs of a test that
// failed half-way end too: the stand-in looks for the file every 5 ms.
void release_dialogs(const std::string& logs);

// A moment at which the fault shim cuts a project of 1024 x 1024 pixels
// short while it is read: the shim's settings, and the file's length after.
struct shrink_moment {
    const char* name;
    std::vector<std::string> settings;
    size_t cut_to;
};

// As its first pixel is about to be read, and to half of its pixels while
// they are read (4 MiB of pixels take several reads).
std::vector<shrink_moment> moments_a_project_shrinks();

// What a folder holds, entry by entry: kind, mode, size, modification time,
// and the content of small files or the target of links.
std::vector<std::string> folder_snapshot(const std::string& path);

#endif
