// The converter's messages as the tests expect them, word for word: its
// information, and each failure's format, whose %.2000s is the path named,
// as the converter cuts it.
#ifndef TESTS_EXPECTED_MESSAGES_H
#define TESTS_EXPECTED_MESSAGES_H

#include <string>
#include <vector>

// The information dialog of the converter started without a file.
inline constexpr char converter_information[] =
    "ArtPaint project file to alpha-enabled PNG converter\n"
    "Copyright (c) 2026 the Quillory authors\n"
    "This program can be run from the commandline, or installed as a Tracker add-on.\n"
    "To install as a tracker addon, copy or link the executable to:\n"
    "/boot/home/config/add-ons/Tracker/ -- do not rename the executable!\n"
    "To use it from the commandline, specify a single ArtPaint project file on the commandline.\n"
    "Output will be created in the same place as the input file, but with .png appended to the "
    "end.\n"
    "Note: input file must be an ArtPaint 2.0 file (no other versions are officially supported) "
    "with a single layer. If you have multiple layers in your image, you will need to merge them "
    "into a single layer before converting.";

// The failures.
inline constexpr char open_failure[] = "Couldn't open the file:\n%.2000s";
// The path filled in here is the output's, not the project's, so the .png already counts towards
// the 2000 bytes that the precision lets through: a project path of 1998 bytes makes an output
// path of 2002, and the message shows it ending in ".p".
inline constexpr char output_exists[] =
    "Proposed output filename:\n%.2000s\nalready exists, refusing to overwrite it!\n"
    "Rename the ArtPaint project file and try again.";
// This also names the output file, though its advice speaks of the project. Adjacent literals join
// with nothing between them, so the space before a closing quote is part of the expected text.
inline constexpr char create_failure[] =
    "Couldn't create output file:\n%.2000s\nCheck to make sure there is enough free disk space.\n"
    "Bear in mind the output file is written into the same directory on the same drive as the "
    "ArtPaint project file, so don't try to convert files on a CD, or on a drive that's full.";
// The closing sentence and the "does not appear to be a valid" wording recur in corrupted_project,
// so only the whole text tells the two failures apart.
inline constexpr char not_a_project[] =
    "The file:\n%.2000s\ndoes not appear to be a valid ArtPaint 2.0 project file.\n"
    "Only ArtPaint 2.0 project files with one layer are officially supported; cannot convert "
    "this file!";
// expected_message passes a single argument, so a format holds one conversion; a percent sign
// added to the prose must be doubled.
inline constexpr char too_many_layers[] =
    "ArtPaint file:\n%.2000s\nappears to have too many layers. Only single-layer images are "
    "supported.\nPlease open this file in ArtPaint and merge all the layers before trying to "
    "convert it.";
// The longest of the formats. expected_message fills a buffer of 4096 bytes: less the final null
// and a path of 2000, 2095 remain for the fixed words, and snprintf would silently cut what goes
// beyond.
inline constexpr char corrupted_project[] =
    "The file:\n%.2000s\nis either corrupted in some way, or does not appear to be a valid "
    "ArtPaint 2.0 project file.\nOnly ArtPaint 2.0 project files with one layer are officially "
    "supported; cannot convert this file!\nIf you believe this file is valid, then it may be "
    "created with settings that creates an incompatible file. Try pasting your image into a "
    "fresh ArtPaint 2.0 project and re-saving.\nThe layer must be the same size as the canvas, "
    "and the image should be 32 bits (24 bit truecolour + alpha).\nArtPaint versions earlier or "
    "later than 2.0 may create files incompatible with this program.";
inline constexpr char out_of_memory[] =
    "Not enough memory to convert:\n%.2000s\nEither there is not enough free memory (huge files "
    "are not recommended), or the ArtPaint project file is invalid / corrupted in some way -- "
    "only ArtPaint 2.0 project files with one layer are officially supported.";
// The conversion ends at the s, so the exclamation mark is plain text directly after the path:
// /tmp/a.png gives the line "/tmp/a.png!".
inline constexpr char save_failure[] =
    "Error saving output file:\n%.2000s!\nBear in mind the output file is written into the same "
    "directory on the same drive as the input file; the disk may be full.";

// The message made from format for path.
std::string expected_message(const char* format, const std::string& path);

// The dialog tool's arguments for a warning showing text.
std::vector<std::string> warning(const std::string& text);

#endif
