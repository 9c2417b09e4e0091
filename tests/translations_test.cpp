// The desktop's strings in the session's language: the catalogues complete
// and current with the sources, the type's description as GIO gives it to
// the file managers, and the installed entries as GLib reads them.
#include "tests/test_support.h"
#include "tools/project_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace {

// Checks the translations in three stages: the catalogues by themselves, the catalogues against
// the sources, and the installed files as the desktop's libraries read them. The list in
// po/LINGUAS drives the first and last of these, so a language added there is tested without a
// change here. The installed stage makes a fresh prefix for each test and asks GLib and GIO
// through short Python scripts, in an environment where the test alone sets the language.
std::string read_text(const std::string& path)
{
    const std::vector<uint8_t> bytes = read_bytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// Takes each line that is neither empty nor a comment as one language, unchanged. Two languages on
// one line would become a single name and a catalogue that can't be found.
std::vector<std::string> languages()
{
    std::vector<std::string> listed;
    std::istringstream lines(read_text(SOURCE_FOLDER "/po/LINGUAS"));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] != '#')
            listed.push_back(line);
    }
    return listed;
}

TEST(Catalogues, EveryLanguageAskedIsThereAndAwaitsReviewWithoutBeingFuzzy)
{
    const std::vector<std::string> listed = languages();
    // A fixed list, so that dropping one of these from LINGUAS fails here; further languages are
    // allowed and go through the loop below as well.
    for (const char* language : {"de", "fr", "es", "it", "pt_BR", "nl", "pl", "ru", "ja", "zh_CN"})
        EXPECT_NE(std::find(listed.begin(), listed.end(), language), listed.end()) << language;
    for (const std::string& language : listed) {
        SCOPED_TRACE(language);
        const std::string catalogue = SOURCE_FOLDER "/po/" + language + ".po";
        const std::string text = read_text(catalogue);
        EXPECT_NE(text.find("awaits a native speaker's review"), std::string::npos);
        EXPECT_EQ(text.find("#, fuzzy"), std::string::npos) << "a fuzzy entry is hidden from users";
        // Looks for the header line as it is written in the file, with a backslash and an n rather
        // than a line break: for de it is "Language: de\n" in its quotes.
        EXPECT_NE(text.find("\"Language: " + language + "\\n\""), std::string::npos);
        // The check needs no compiled catalogue, so the output is thrown away.
        const program_result checked =
            run_program({"/usr/bin/msgfmt", "--check", "--output-file=/dev/null", catalogue});
        EXPECT_EQ(checked.status, 0) << checked.err;
        // Only the program's name stays as it is.
        const program_result untranslated = run_program(
            {"/usr/bin/msgattrib", "--untranslated", "--no-obsolete", "--no-location", catalogue});
        EXPECT_EQ(untranslated.status, 0) << untranslated.err;
        // msgattrib prints the catalogue's header entry first even though it is not untranslated.
        // Cutting after the first blank line leaves the entries themselves.
        const std::string body = untranslated.out.substr(untranslated.out.find("\n\n") + 2);
        EXPECT_EQ(body, "msgid \"Quillory\"\nmsgstr \"\"\n");
    }
}

// A copy of the catalogues brought up to date with the sources as they are
// is what is committed: no string of the desktop's is missing from them.
TEST(Catalogues, HoldEveryStringOfTheSourcesAsTheyAre)
{
    // The update script rewrites catalogues in place, so it runs in a copy and the source folder
    // stays as it is. The sources it reads are copied beside po to keep their relative places.
    scratch_folder copy;
    ASSERT_EQ(run_program({"/usr/bin/cp", "-R", SOURCE_FOLDER "/po", SOURCE_FOLDER "/desktop",
                           SOURCE_FOLDER "/opener", copy.path})
                  .status,
              0);
    const program_result updated = run_program({copy / "po/update-catalogues"});
    ASSERT_EQ(updated.status, 0) << updated.err;
    // diff ends with 0 only when both folders hold the same files with the same content, so an
    // outdated, extra or absent catalogue fails.
    const program_result compared =
        run_program({"/usr/bin/diff", "-ru", SOURCE_FOLDER "/po", copy / "po"});
    EXPECT_EQ(compared.status, 0) << "run po/update-catalogues and translate:\n" << compared.out;
}

// Installed into a temporary prefix whose type database is the desktop's only one.
class InstalledTranslations : public ::testing::Test {
protected:
    void SetUp() override
    {
        const program_result installed =
            install_with_type_database(CMAKE_COMMAND, BUILD_FOLDER, prefix.path);
        ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    }

    program_result in_language(const std::vector<std::string>& command,
                               const std::vector<std::string>& language) const
    {
        // The prefix is the only data folder named, so entries of the machine can't answer in its
        // place. LANGUAGE may be both unset and given: the machine's value must go, while the one
        // in language must reach the command.
        program_options options;
        options.environment = {"HOME=" + home.path, "XDG_DATA_HOME=" + home / "data",
                               "XDG_DATA_DIRS=" + prefix / "share"};
        options.environment.insert(options.environment.end(), language.begin(), language.end());
        options.unset = {"LANGUAGE", "LANG", "LC_ALL", "LC_MESSAGES"};
        return run_program(command, options);
    }

    scratch_folder prefix, home;
};

// With -c, sys.argv[0] is "-c" itself, so the type passed after the script is sys.argv[1].
const char describe_type[] =
    "import sys\n"
    "from gi.repository import Gio\n"
    "print(Gio.content_type_get_description(sys.argv[1]))\n";

TEST_F(InstalledTranslations, GioDescribesTheTypeInTheSessionsLanguage)
{
    // session_locale goes with every LANGUAGE because GLib ignores that variable under the C
    // locale. The first case, without LANGUAGE, expects the English text.
    const struct {
        std::vector<std::string> language;
        std::string description;
    } cases[] = {
        {{session_locale}, "ArtPaint project"},
        {{"LANGUAGE=de", session_locale}, "ArtPaint-Projekt"},
        {{"LANGUAGE=pt_BR", session_locale}, "Projeto do ArtPaint"},
        {{"LANGUAGE=zh_CN", session_locale}, "ArtPaint 项目"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language.back() + " " + c.language.front());
        const program_result described = in_language(
            {"/usr/bin/python3", "-c", describe_type, "application/x-vnd.artpaint-project-file"},
            c.language);
        EXPECT_EQ(described.status, 0) << described.err;
        EXPECT_EQ(described.out, c.description + "\n");
    }
}

// For each entry's translated key, the value GLib gives it in each language
// asked: "FILE GROUP/KEY LANGUAGE=VALUE".
const char localized_values[] =
    "import sys\n"
    "from gi.repository import GLib\n"
    "languages = sys.argv[1].split()\n"
    "for path, group, key in zip(sys.argv[2::3], sys.argv[3::3], sys.argv[4::3]):\n"
    "    entry = GLib.KeyFile()\n"
    "    entry.load_from_file(path, GLib.KeyFileFlags.KEEP_TRANSLATIONS)\n"
    "    for language in languages:\n"
    "        value = entry.get_locale_string(group, key, language)\n"
    "        print(path.rsplit('/', 1)[1], group + '/' + key, language + '=' + value)\n";

TEST_F(InstalledTranslations, EveryEntryNamesItsItemInEveryLanguage)
{
    const std::string share = prefix / "share/";
    const struct {
        std::string path, group, key, english, german;
    } keys[] = {
        {share + "applications/quillory.desktop", "Desktop Entry", "GenericName",
         "ArtPaint to PNG Converter", "ArtPaint-zu-PNG-Konverter"},
        {share + "applications/quillory.desktop", "Desktop Entry", "Comment",
         "Convert ArtPaint projects to PNG images", "ArtPaint-Projekte in PNG-Bilder umwandeln"},
        {share + "kio/servicemenus/quillory-convert.desktop", "Desktop Action convert", "Name",
         "Convert to PNG", "In PNG umwandeln"},
        {share + "nemo/actions/quillory-convert.nemo_action", "Nemo Action", "Name",
         "Convert to PNG", "In PNG umwandeln"},
        {share + "file-manager/actions/quillory-convert.desktop", "Desktop Entry", "Name",
         "Convert to PNG", "In PNG umwandeln"},
    };
    std::string listed;
    for (const std::string& language : languages())
        listed += language + " ";
    // The languages travel as one argument, which the script splits at the spaces; "C" is added to
    // get the untranslated value. Path, group and key then follow in threes, matching the script's
    // steps of three from arguments 2, 3 and 4.
    std::vector<std::string> command = {"/usr/bin/python3", "-c", localized_values, listed + "C"};
    for (const auto& key : keys)
        command.insert(command.end(), {key.path, key.group, key.key});
    const program_result read = in_language(command, {session_locale});
    ASSERT_EQ(read.status, 0) << read.err;
    for (const auto& key : keys) {
        SCOPED_TRACE(key.path + " " + key.key);
        // Rebuilds the start of the script's output line, such as "quillory.desktop Desktop
        // Entry/Comment ", to which the language and value are added.
        const std::string line = key.path.substr(key.path.rfind('/') + 1) + " " + key.group +
                                 "/" + key.key + " ";
        EXPECT_NE(read.out.find(line + "C=" + key.english + "\n"), std::string::npos) << read.out;
        EXPECT_NE(read.out.find(line + "de=" + key.german + "\n"), std::string::npos) << read.out;
        // GLib falls back to the untranslated value when a language has none, so finding the
        // English text under a listed language means a translation is absent. A translation
        // identical to the English would fail too.
        for (const std::string& language : languages())
            EXPECT_EQ(read.out.find(line + language + "=" + key.english + "\n"), std::string::npos)
                << "untranslated in " << language;
    }
    // With its translations, the desktop entry is still valid.
    const program_result validated =
        run_program({"/usr/bin/desktop-file-validate", share + "applications/quillory.desktop"});
    EXPECT_EQ(validated.status, 0) << validated.out << validated.err;
}

}  // namespace
