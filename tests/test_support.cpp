// Helpers shared by the tests: scratch folders, files, child processes and mount namespaces.
#include "tests/test_support.h"

#include "tools/project_builder.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <csignal>
#include <sched.h>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Gives tests throwaway folders, runs programs for them and reads back what happened from captured
// files and /proc. run_program and start_program both fork into exec_with_options; the first waits
// and returns status and output, while the second hands back a process id that the caller has to
// reap. The process queries rest on folder_entries and read_text, whose empty result for an
// unreadable path makes a process that has gone look like one without threads or children.
// Destroying a scratch_folder detaches mounts inside it before deleting, and a constructor that
// throws leaves nothing to delete.
scratch_folder::scratch_folder()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/quillory-test-XXXXXX";
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a scratch folder");
    path = pattern;
}

// The mount points in /proc/self/mountinfo at path (resolved) or below it, deepest first.
static std::vector<std::string> mounts_at_or_below(const std::string& path)
{
    std::vector<std::string> found;
    FILE* table = std::fopen("/proc/self/mountinfo", "r");
    if (!table)
        return found;
    char line[8192];
    while (std::fgets(line, sizeof line, table)) {
        // The fifth field, with space, tab, line break and backslash written in octal.
        char* field = line;
        // In "36 35 98:0 / /mnt rw", skipping four spaces leaves field at "/mnt rw"; a line with
        // fewer fields ends with a null pointer and is passed over.
        for (int skipped = 0; skipped < 4 && field; skipped++) {
            field = std::strchr(field, ' ');
            if (field)
                field++;
        }
        if (!field)
            continue;
        std::string point;
        for (const char* at = field; *at && *at != ' ' && *at != '\n'; at++) {
            // "\040" becomes one space: the three digits are read as octal, and at moves on by 3
            // here and by 1 in the loop.
            if (at[0] == '\\' && at[1] && at[2] && at[3]) {
                point += (char)std::strtol(std::string(at + 1, 3).c_str(), nullptr, 8);
                at += 3;
            } else {
                point += *at;
            }
        }
        // The added slash keeps /tmp/ab from counting as below /tmp/a.
        if (point == path || point.rfind(path + "/", 0) == 0)
            found.push_back(point);
    }
    std::fclose(table);
    // A mount point below another has the longer path, so ordering by length puts it first; the
    // outer one is tried after what is inside it.
    std::stable_sort(found.begin(), found.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return found;
}

// Tells mounts apart even when they show the same file system, as bind mounts do, which a device
// number would not. An empty name asks about the open folder itself; 0 means that no id could be
// had.
static uint64_t mount_id(int folder, const char* name)
{
    struct statx status;
    if (statx(folder, name, AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH, STATX_MNT_ID, &status) != 0 ||
        !(status.stx_mask & STATX_MNT_ID))
        return 0;
    return status.stx_mnt_id;
}

// Removes everything in the open folder, on its own file system only, never
// following a link: a folder is made searchable and writable for its owner
// before its entries go, and a folder that is still another file system's
// mount point is left as it is.
static void remove_entries(int folder, uint64_t file_system)
{
    // closedir also closes the descriptor its stream was made from, so the stream gets a duplicate
    // and folder stays usable for the calls below.
    DIR* entries = fdopendir(dup(folder));
    if (!entries)
        return;
    // The names are collected before anything is removed, because deleting while readdir is under
    // way can change what it returns.
    std::vector<std::string> names;
    while (struct dirent* entry = readdir(entries)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    }
    closedir(entries);
    for (const std::string& name : names) {
        struct stat status;
        if (fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (!S_ISDIR(status.st_mode)) {
            unlinkat(folder, name.c_str(), 0);
            continue;
        }
        // Checked before the mode is changed, so that the root of another mount keeps its mode.
        if (mount_id(folder, name.c_str()) != file_system)
            continue;
        // Where the mode cannot be changed, the folder may still be emptied.
        const int made_writable = fchmodat(folder, name.c_str(), 0700, AT_SYMLINK_NOFOLLOW);
        (void)made_writable;
        const int below = openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (below < 0)
            continue;
        fchmod(below, 0700);
        // Asked again of the opened folder, since the name could have come to mean another mount
        // after the first check.
        if (mount_id(below, "") == file_system)
            remove_entries(below, file_system);
        close(below);
        // Succeeds only on an empty folder, so one in which something could not be removed stays.
        unlinkat(folder, name.c_str(), AT_REMOVEDIR);
    }
}

// A file system that a test mounted in the folder goes first, and then what it covered.
static void remove_tree(const std::string& path)
{
    char resolved[PATH_MAX];
    // mountinfo lists resolved paths: if TMPDIR leads through a symbolic link, the unresolved path
    // would match no mount point.
    const std::string where = realpath(path.c_str(), resolved) ? resolved : path;
    // Until none is left: one on top of another shows the lower one again.
    for (bool detached = true; detached;) {
        detached = false;
        // umount2 stands before the || so that it runs for every point, even after one has
        // succeeded. MNT_DETACH also takes away a mount that is still in use. A pass that detaches
        // nothing ends the outer loop, so a mount that cannot be removed does not keep it going.
        for (const std::string& point : mounts_at_or_below(where))
            detached = umount2(point.c_str(), MNT_DETACH) == 0 || detached;
    }
    const int folder = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        return;
    fchmod(folder, 0700);
    remove_entries(folder, mount_id(folder, ""));
    close(folder);
    rmdir(path.c_str());
}

scratch_folder::~scratch_folder()
{
    remove_tree(path);
}

// A file that cannot be opened gives the same empty result as an empty file; callers that care
// have to tell them apart.
std::vector<uint8_t> read_bytes(const std::string& path)
{
    std::vector<uint8_t> bytes;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return bytes;
    unsigned char buffer[65536];
    size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + count);
    std::fclose(file);
    return bytes;
}

// lstat looks at the entry itself, so a link whose target is missing still exists here.
bool entry_exists(const std::string& path)
{
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

std::vector<std::string> folder_entries(const std::string& path)
{
    std::vector<std::string> names;
    DIR* folder = opendir(path.c_str());
    if (!folder)
        return names;
    while (struct dirent* entry = readdir(folder)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(folder);
    // readdir promises no order; sorting lets two listings be compared directly.
    std::sort(names.begin(), names.end());
    return names;
}

// Every signal a thread blocks, one bit each (signal n at bit n - 1), from its
// status in /proc (a folder /proc/PID/task/TID); false when the thread has gone.
static bool signals_blocked_by(const std::string& task, uint64_t* blocked)
{
    const std::string status = read_text(task + "/status");
    // The leading line break ties the match to the start of a line. The match is 8 characters and
    // a tab follows, so at + 9 is the first hexadecimal digit. A mask of 4 has bit 2 set, which is
    // signal 3.
    const size_t at = status.find("\nSigBlk:");
    if (at == std::string::npos)
        return false;
    *blocked = std::strtoull(status.c_str() + at + 9, nullptr, 16);
    return true;
}

// Collects departures from one pattern: the main thread blocks none of the asked signals and every
// other thread blocks them all. Both texts are empty when the pattern holds. A thread that ends
// before its status is read is neither reported nor counted.
thread_signals signals_of_threads(int pid, const std::vector<int>& asked)
{
    thread_signals seen;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const std::string& task : folder_entries(tasks)) {
        uint64_t blocked;
        if (!signals_blocked_by(tasks + "/" + task, &blocked))
            continue;
        // On Linux the main thread's id equals the process id.
        const bool calling = task == std::to_string(pid);
        for (int signal_number : asked) {
            const bool is_blocked = blocked >> (signal_number - 1) & 1;
            if (calling && is_blocked)
                seen.blocked_by_the_calling_thread += std::string(strsignal(signal_number)) + "\n";
            if (!calling && !is_blocked)
                seen.unblocked_beside_it += task + ": " + strsignal(signal_number) + "\n";
        }
        seen.threads_beside += !calling;
    }
    return seen;
}

// Lets body change process-wide state, such as namespaces, without touching the test. Its result
// becomes the exit status, so only the low 8 bits come back. _exit runs no destructors, which
// keeps the child from deleting scratch folders that the parent still uses.
int run_in_child(const std::function<int()>& body)
{
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0)
        _exit(body());
    return wait_for_exit(child);
}

// Returns 0 on success, unlike the overload for std::string paths, which returns true. It creates
// nothing and writes once, as the kernel takes an id map in a single write.
static int write_text(const char* path, const std::string& text)
{
    int descriptor = open(path, O_WRONLY);
    if (descriptor < 0)
        return -1;
    bool written = write(descriptor, text.data(), text.size()) == (ssize_t)text.size();
    close(descriptor);
    return written ? 0 : -1;
}

// Moves the calling process itself, for good, into a mount namespace of its own; 0 on success, -1
// on failure. Without the privilege for that, it also makes a user namespace, which the kernel
// refuses to a process with several threads, so it belongs in a forked child.
int enter_private_mounts()
{
    if (unshare(CLONE_NEWNS) != 0) {
        // Read before unshare: inside a new user namespace the ids appear as the overflow id until
        // the maps are written.
        uid_t uid = getuid();
        gid_t gid = getgid();
        // setgroups has to be denied before gid_map, or the kernel refuses the group map to an
        // unprivileged process. "0 1000 1" makes user 1000 outside appear as root inside, for a
        // range of one id.
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
            write_text("/proc/self/setgroups", "deny") != 0 ||
            write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") != 0 ||
            write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") != 0)
            return -1;
    }
    // Where the mounts are shared, a later mount here would otherwise spread to the namespace this
    // one was copied from.
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
}

bool private_mounts_available()
{
    // Both statics are set up once, so the trial runs on the first call and later calls reuse its
    // answer. It mounts a real tmpfs, since a system may allow the namespace but not the mount;
    // that mount goes when the child's namespace ends.
    static scratch_folder probe;
    static const int available = run_in_child([] {
        return enter_private_mounts() == 0 &&
                       mount("none", probe.path.c_str(), "tmpfs", 0, "size=4k") == 0
                   ? 0
                   : 1;
    });
    return available == 0;
}

extern char** environ;

std::string read_text(const std::string& path)
{
    std::vector<uint8_t> bytes = read_bytes(path);
    return std::string(bytes.begin(), bytes.end());
}

std::vector<uint8_t> text_bytes(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

bool write_text(const std::string& path, const std::string& text)
{
    // Makes each parent folder in turn: for "/t/a/f" it tries "/t" and then "/t/a", the search
    // from 1 passing over the root slash. Results are ignored because a folder that already exists
    // also makes mkdir fail.
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0755);
    return write_bytes(path, text_bytes(text));
}

const char session_locale[] = "LANG=en_US.UTF-8";

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// In the child: applies the options and execs; never returns.
[[noreturn]] static void exec_with_options(const std::vector<std::string>& arguments,
                                           const program_options& options, const std::string& out,
                                           const std::string& err)
{
    // The files are opened before setup and chdir, so a new folder or new mounts do not change
    // where the output goes, and what setup prints is captured too. Exit status 125 stands for a
    // failed preparation and 126 for a failed exec.
    int null_input = open("/dev/null", O_RDONLY);
    int out_file = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err_file = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (null_input < 0 || out_file < 0 || err_file < 0 || dup2(null_input, 0) < 0 ||
        dup2(out_file, 1) < 0 || dup2(err_file, 2) < 0)
        _exit(125);
    close(null_input);
    close(out_file);
    close(err_file);
    if (options.setup && options.setup() != 0)
        _exit(125);
    if (!options.folder.empty() && chdir(options.folder.c_str()) != 0)
        _exit(125);
    if (options.address_space_limit) {
        struct rlimit limit = {(rlim_t)options.address_space_limit,
                               (rlim_t)options.address_space_limit};
        if (setrlimit(RLIMIT_AS, &limit) != 0)
            _exit(125);
    }
    if (options.new_session && setsid() < 0)
        _exit(125);
    // Removal comes first, so a variable named in both lists ends up with the value from
    // environment.
    for (const std::string& name : options.unset)
        unsetenv(name.c_str());
    // putenv keeps the pointer instead of copying the text; the strings in options live on until
    // execve replaces the process.
    for (const std::string& setting : options.environment)
        putenv(const_cast<char*>(setting.c_str()));
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // execve does not search PATH, so the first argument must be a path; a relative one is
    // resolved after the chdir above.
    execve(argv[0], argv.data(), environ);
    _exit(126);
}

// -1 covers both a child ended by a signal and a failed wait. An interrupted wait is simply
// repeated.
int wait_for_exit(int child)
{
    int status;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool wait_until(const std::function<bool()>& condition, int seconds)
{
    // Counted on the clock: a condition that runs a program may take longer than the pause.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        usleep(5000);
    }
    // One last look after the deadline counts a condition that came true during the final pause,
    // and gives a limit of 0 seconds one check.
    return condition();
}

// Polls every 10 ms, so 20 seconds is 2000 polls. Returns the exit status, -1 for an end by signal
// or a failed wait, and -2 when time ran out; the child is then killed and reaped, but not
// programs it started.
int wait_for_exit_within(int child, int seconds)
{
    for (int waited = 0; waited < seconds * 100; waited++) {
        int status;
        pid_t ended = waitpid(child, &status, WNOHANG);
        if (ended == child)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (ended < 0 && errno != EINTR)
            return -1;
        usleep(10000);
    }
    kill(child, SIGKILL);
    wait_for_exit(child);
    return -2;
}

std::vector<std::string> shim_preloaded(const std::string& shim_path,
                                        std::vector<std::string> settings)
{
    const size_t slash = shim_path.rfind('/');
    // The loader splits LD_PRELOAD at spaces, so it gets only the file name and finds the folder
    // through LD_LIBRARY_PATH: "/t/with a space/libfault_shim.so" becomes "libfault_shim.so" and
    // "/t/with a space". The path needs a slash, and its folder no colon, which separates entries
    // there. The last setting stops AddressSanitizer from refusing to start because another
    // library is loaded before its runtime.
    settings.insert(settings.end(), {"LD_PRELOAD=" + shim_path.substr(slash + 1),
                                     "LD_LIBRARY_PATH=" + shim_path.substr(0, slash),
                                     "ASAN_OPTIONS=verify_asan_link_order=0"});
    return settings;
}

// The quotes keep a path with spaces or colons in one piece for the sanitizer's option parser.
// print_suppressions=0 keeps its list of matched suppressions out of the standard error that tests
// compare.
std::string leak_suppressions(const std::string& path)
{
    return "LSAN_OPTIONS=print_suppressions=0:suppressions=\"" + path + "\"";
}

program_result run_program(const std::vector<std::string>& arguments,
                           const program_options& options)
{
    // Output goes to files instead of pipes, so a program can write any amount while the parent
    // only waits. The folder goes when this function returns, hence the reading into result before
    // that.
    scratch_folder capture;
    const std::string out = capture / "out", err = capture / "err";
    program_result result;
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0)
        return result;
    if (child == 0)
        exec_with_options(arguments, options, out, err);
    // A run that hangs fails the test instead of holding up the whole suite.
    result.status = wait_for_exit_within(child, 300);
    result.out = read_text(out);
    result.err = read_text(err);
    return result;
}

program_result install_with_type_database(const std::string& cmake,
                                          const std::string& build_folder,
                                          const std::string& prefix, const std::string& destdir)
{
    program_options staged;
    // A DESTDIR inherited from the test's own environment would move the install elsewhere; it
    // applies only when the caller gives one.
    staged.unset = {"DESTDIR"};
    if (!destdir.empty())
        staged.environment = {"DESTDIR=" + destdir};
    const program_result installed =
        run_program({cmake, "--install", build_folder, "--prefix", prefix}, staged);
    if (installed.status != 0)
        return installed;
    // Plain joining: destdir "/stage" and prefix "/usr" give "/stage/usr/share/mime", and an empty
    // destdir leaves the prefix alone. The prefix therefore has to start with a slash.
    const std::string types = destdir + prefix + "/share/mime";
    const std::string common = "/usr/share/mime/packages/freedesktop.org.xml";
    const std::vector<uint8_t> listed = read_bytes(common);
    if (listed.empty() || !write_bytes(types + "/packages/freedesktop.org.xml", listed)) {
        program_result failed;
        failed.err = "cannot copy " + common + " into " + types + "/packages";
        return failed;
    }
    return run_program({"/usr/bin/update-mime-database", types});
}

// Does not wait: the caller gets the process id, or -1 when fork fails. A failed exec shows only
// later, as exit status 126. Standard output is discarded, and an error_file is emptied at the
// start.
int start_program(const std::vector<std::string>& arguments, const program_options& options)
{
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0)
        exec_with_options(arguments, options, "/dev/null",
                          options.error_file.empty() ? "/dev/null" : options.error_file);
    return child;
}

std::vector<int> child_processes(int pid)
{
    std::vector<int> children;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    // The kernel lists children under the thread that started them, so every thread's list is
    // read.
    for (const std::string& task : folder_entries(tasks)) {
        const std::string listed = read_text(tasks + "/" + task + "/children");
        // Each id in the list is followed by a space, the last one too: "12 34 " gives 12 and 34.
        for (size_t start = 0, end; (end = listed.find(' ', start)) != std::string::npos;
             start = end + 1)
            children.push_back(std::atoi(listed.c_str() + start));
    }
    std::sort(children.begin(), children.end());
    return children;
}

std::vector<int> processes_below(int pid)
{
    std::vector<int> found = {pid};
    // found grows while it is walked, so each process added has its own children looked up in
    // turn. An index is used because push_back may move the vector's storage.
    for (size_t at = 0; at < found.size(); at++) {
        for (int child : child_processes(found[at]))
            found.push_back(child);
    }
    return found;
}

std::string command_line(int pid)
{
    std::string command = read_text("/proc/" + std::to_string(pid) + "/cmdline");
    // The kernel ends each argument with a zero byte, so "sh", "-c" reads as "sh -c " with a space
    // at the end. A process that has gone gives an empty text.
    std::replace(command.begin(), command.end(), '\0', ' ');
    return command;
}

bool process_below_names(int pid, const std::string& text)
{
    const std::vector<int> below = processes_below(pid);
    // Starts at 1 because processes_below puts pid itself first.
    for (size_t at = 1; at < below.size(); at++) {
        if (contains(command_line(below[at]), text))
            return true;
    }
    return false;
}

bool sleeps_in(int pid, const std::string& kernel_function)
{
    const std::string folder = "/proc/" + std::to_string(pid);
    const std::string stat = read_text(folder + "/stat");
    // The program name stands in parentheses and may hold some itself; in "12 (a) b) S 1" only the
    // last one ends the name. The state after it must be S, an interruptible sleep.
    const size_t name_end = stat.rfind(')');
    return name_end != std::string::npos && stat.compare(name_end + 1, 3, " S ") == 0 &&
           read_text(folder + "/wchan") == kernel_function;
}

void end_and_reap(const std::vector<int>& programs, const std::vector<int>& kept)
{
    // All are signalled before any is waited for, so they shut down side by side. Ids of 0 or less
    // are skipped: start_program gives -1 on failure, and kill with -1 would signal every process
    // it may reach.
    for (int program : programs) {
        if (program > 0)
            kill(program, SIGTERM);
    }
    for (int program : programs) {
        if (program > 0)
            wait_for_exit_within(program, 10);
    }
    // Reaps whatever else has ended until only children in kept remain, for at most 10 s.
    // waitpid(-1) takes any child, so a kept one that ends meanwhile loses its exit status here.
    wait_until([&] {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        for (int child : child_processes(getpid())) {
            if (std::find(kept.begin(), kept.end(), child) == kept.end())
                return false;
        }
        return true;
    }, 10);
}

void release_dialogs(const std::string& logs)
{
    write_bytes(logs + "/dismissed", {});
    usleep(50000);
}

std::vector<alert_call> read_alert_log(const std::string& path)
{
    const std::string log = read_text(path);
    std::vector<std::string> fields;
    size_t start = 0;
    // Only fields ended by a zero byte count, so a field still being written is left out.
    for (size_t end; (end = log.find('\0', start)) != std::string::npos; start = end + 1)
        fields.push_back(log.substr(start, end - start));
    std::vector<alert_call> calls;
    for (size_t at = 0; at < fields.size();) {
        alert_call call;
        // Each call is logged as its argument count and then the arguments: "2", "--warning", "hi"
        // is one call with two. If the log ends early, the call keeps the arguments that are
        // there. stoul throws on a count that is not a number.
        size_t count = std::stoul(fields[at++]);
        for (size_t i = 0; i < count && at < fields.size(); i++)
            call.arguments.push_back(fields[at++]);
        calls.push_back(call);
    }
    return calls;
}

std::vector<shrink_moment> moments_a_project_shrinks()
{
    // half is 92 + 2,097,152 = 2,097,244. The second moment is set at 92 + 1,048,576 = 1,048,668,
    // well before that length, so data remains between the trigger and the cut. Each entry ends
    // with the length the file is cut to.
    const size_t pixels_at = 92, half = 92 + 512 * 1024 * 4;
    return {
        {"before the first pixel", {"SHRINK_AT=" + std::to_string(pixels_at)}, pixels_at},
        {"while the pixels are read",
         {"SHRINK_WHEN_READ_PAST=" + std::to_string(pixels_at + (1 << 20)),
          "SHRINK_TO=" + std::to_string(half)},
         half},
    };
}

// Meant for comparing a folder before and after a run. Only direct entries are described, so a
// change deeper down shows only if it alters a subfolder's own mode, size or time. Access times
// are left out, as reading the content here may change them.
std::vector<std::string> folder_snapshot(const std::string& path)
{
    std::vector<std::string> snapshot;
    for (const std::string& name : folder_entries(path)) {
        const std::string entry = path + "/" + name;
        struct stat status;
        if (lstat(entry.c_str(), &status) != 0)
            continue;
        std::string description = name + " mode " + std::to_string(status.st_mode) + " size " +
                                  std::to_string(status.st_size) + " modified " +
                                  std::to_string(status.st_mtim.tv_sec) + "." +
                                  std::to_string(status.st_mtim.tv_nsec);
        if (S_ISLNK(status.st_mode)) {
            char target[4096];
            ssize_t length = readlink(entry.c_str(), target, sizeof target);
            // readlink adds no terminating zero and returns -1 on failure, so the length is passed
            // along and a failure gives an empty target.
            description += " -> " + std::string(target, length > 0 ? length : 0);
        } else if (S_ISREG(status.st_mode) && status.st_size < (1 << 20)) {
            description += " content " + read_text(entry);
        }
        snapshot.push_back(description);
    }
    return snapshot;
}

std::vector<uint8_t> long_project()
{
    project_layout layout;
    layout.width = layout.height = 1536;
    layout.pixels = pixel_bytes(layout.width, layout.height, [](uint32_t x, uint32_t y) {
        // Unsigned arithmetic wraps, so each run gives the same scattered values, which compress
        // poorly. The y + 1 keeps the first pixel from being 0, which the later steps would leave
        // at 0; it starts as 40503, and the first shift makes it 40499.
        uint32_t mixed = x * 2654435761u ^ (y + 1) * 40503u;
        mixed ^= mixed >> 13;
        mixed *= 0x5bd1e995u;
        return mixed ^ (mixed >> 15);
    });
    return build_project(layout);
}
