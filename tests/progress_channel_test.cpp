// The converter's progress channel: over the datagram socket that
// QUILLORY_PROGRESS_FD names, it tells how far it has written, in order, to
// the end; anything else named there is left untouched, and the run prints,
// writes and returns exactly what it does without one.
#include "tests/quillory_runner.h"
#include "tools/project_builder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The descriptor that the converter is given, whatever it was in the test.
const int given_descriptor = 7;

// Runs the converter on path with descriptor (when not -1) as given_descriptor.
quillory_run run_with(const std::string& path, const scratch_folder& logs, int descriptor,
                      const std::string& setting)
{
    program_options options;
    options.unset = {"QUILLORY_PROGRESS_FD"};
    if (!setting.empty())
        options.environment = {"QUILLORY_PROGRESS_FD=" + setting};
    if (descriptor >= 0)
        options.setup = [descriptor] { return dup2(descriptor, given_descriptor) < 0; };
    return run_quillory({path}, logs, options);
}

TEST(ProgressChannel, TellsHowFarTheWritingHasGotInOrderToTheEnd)
{
    scratch_folder files, logs;
    const std::vector<uint8_t> project = long_project();
    ASSERT_TRUE(write_bytes(files / "plain", project));
    ASSERT_TRUE(write_bytes(files / "told", project));
    const quillory_run plain = run_with(files / "plain", logs, -1, "");
    ASSERT_EQ(plain.result.status, 0) << plain.result.out;

    int channel[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, channel), 0);
    // Room for every report, so that none is missed while nobody reads.
    const int room = 1 << 20;
    setsockopt(channel[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    setsockopt(channel[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    const quillory_run told =
        run_with(files / "told", logs, channel[1], std::to_string(given_descriptor));
    close(channel[1]);
    EXPECT_EQ(told.result.status, 0);
    EXPECT_EQ(told.result.out, plain.result.out);
    EXPECT_EQ(told.result.err, plain.result.err);
    EXPECT_EQ(read_bytes(files / "told.png"), read_bytes(files / "plain.png"));

    const unsigned long long stream_size = 1536ull * (1536 * 4 + 1);
    std::vector<unsigned long long> reached;
    char text[64];
    ssize_t length;
    while ((length = recv(channel[0], text, sizeof text - 1, MSG_DONTWAIT)) > 0) {
        text[length] = '\0';
        unsigned long long done = 0, total = 0;
        ASSERT_EQ(sscanf(text, "%llu/%llu", &done, &total), 2) << text;
        EXPECT_EQ(total, stream_size) << text;
        reached.push_back(done);
    }
    close(channel[0]);
    ASSERT_GE(reached.size(), 2u) << "one report for each segment written";
    for (size_t i = 1; i < reached.size(); i++)
        EXPECT_LT(reached[i - 1], reached[i]) << "report " << i;
    EXPECT_GT(reached.front(), 0u);
    EXPECT_EQ(reached.back(), stream_size);
}

// What the setting may name by mistake: the run is as without it, and
// nothing is written where it points.
TEST(ProgressChannel, AnythingButADatagramSocketIsLeftUntouched)
{
    scratch_folder files, logs;
    const std::vector<uint8_t> project = long_project();
    ASSERT_TRUE(write_bytes(files / "plain", project));
    const quillory_run plain = run_with(files / "plain", logs, -1, "");
    ASSERT_EQ(plain.result.status, 0);

    int stream[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stream), 0);
    const int file = open((files / "a file").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    const struct {
        const char* description;
        int descriptor;
        std::string setting;
    } cases[] = {
        {"standard output", -1, "1"},
        {"not a number", -1, "seven"},
        {"a number with more after it", stream[1], "7x"},
        {"a descriptor that is not open", -1, "9"},
        {"a regular file", file, std::to_string(given_descriptor)},
        {"a stream socket", stream[1], std::to_string(given_descriptor)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        const std::string input = files / c.description;
        ASSERT_TRUE(write_bytes(input, project));
        const quillory_run run = run_with(input, logs, c.descriptor, c.setting);
        EXPECT_EQ(run.result.status, 0);
        EXPECT_EQ(run.result.out, plain.result.out);
        EXPECT_EQ(run.result.err, plain.result.err);
        EXPECT_TRUE(run.dialogs.empty());
        EXPECT_EQ(read_bytes(input + ".png"), read_bytes(files / "plain.png"));
    }
    struct stat status;
    ASSERT_EQ(fstat(file, &status), 0);
    EXPECT_EQ(status.st_size, 0) << "the regular file was written to";
    char byte;
    EXPECT_EQ(recv(stream[0], &byte, 1, MSG_DONTWAIT), -1) << "the stream socket was written to";
    close(file);
    close(stream[0]);
    close(stream[1]);
}

}  // namespace
