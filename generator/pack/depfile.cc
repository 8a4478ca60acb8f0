/*
 * Turns the paths a build read into the text of a make rule and writes it out. buildInputs gathers
 * the paths, depfileText lays them out around the target, and appendPath escapes each one. A path
 * that cannot be escaped comes back from depfileText as an empty text, which writeDepfile turns
 * into a message and a result of 1.
 */
#include "generator/pack/depfile.h"

#include "base/report.h"
#include "generator/bundle/output_file.h"

namespace {

// A path as make reads it: a blank, '#' and '\' before either escaped by
// '\', '$' doubled. False for a line end, which no depfile can hold.
bool appendPath(std::string& text, const std::string& path) {
  size_t backslashes = 0;
  for (char c : path) {
    if (c == '\n' || c == '\r') return false;
    if (c == ' ' || c == '\t' || c == '#') {
      // The backslashes just copied are doubled and one more is added for the blank or '#' itself:
      // a name with one backslash before a space ends up with three.
      text.append(backslashes + 1, '\\');
    } else if (c == '$') {
      text += '$';
    }
    backslashes = c == '\\' ? backslashes + 1 : 0;
    text += c;
  }
  return true;
}

}  // namespace

std::string depfileText(const std::string& target, const std::vector<std::string>& inputs) {
  std::string text;
  if (!appendPath(text, target)) return "";
  text += ":";
  for (const std::string& input : inputs) {
    text += " \\\n ";
    if (!appendPath(text, input)) return "";
  }
  text += "\n";
  for (const std::string& input : inputs) {
    text += "\n";
    // The result needs no check here, since the same inputs passed in the loop above.
    appendPath(text, input);
    text += ":\n";
  }
  return text;
}

int writeDepfile(const std::string& path, const std::string& target,
                 const std::vector<std::string>& inputs) {
  const std::string text = depfileText(target, inputs);
  // A text that worked out holds at least the colon, so empty can only mean failure.
  if (text.empty()) {
    printError("cannot write the depfile '%s': a path of the build holds a line end\n",
               path.c_str());
    return 1;
  }
  return writeWholeFile(path, text, "depfile");
}

std::vector<std::string> buildInputs(const BundleOptions& options,
                                     const std::vector<PackEntry>& entries) {
  std::vector<std::string> inputs;
  if (!options.zipFile.empty()) inputs.push_back(options.zipFile);
  if (!options.directory.empty()) inputs.push_back(options.directory);
  for (const PackEntry& entry : entries) inputs.push_back(entry.sourcePath);
  inputs.push_back(options.stubPath);
  for (const std::string* file : {&options.secretKey, &options.keyPasswordFile}) {
    if (!file->empty()) inputs.push_back(*file);
  }
  return inputs;
}
