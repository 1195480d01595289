/*
 * Quoting for shell command lines.
 *
 * A command line that carries a path or a name from outside the program (an
 * option, a directory, a value read from a file) quotes every such value
 * with these helpers, so that no value can change what the command does.
 * Fixed texts of the program are written as they are.
 *
 *     std::string cmd = VLIBCShellFormat("/bin/umount -R %q", {mountPoint});
 *     if (cmd.empty()) ... refuse to run
 *
 * C++ only.
 */
#ifndef VLIBC_SHELL_QUOTE_H
#define VLIBC_SHELL_QUOTE_H

#include <initializer_list>
#include <string>
#include <string_view>

/*
 * One POSIX shell word that stands for exactly `text`: the text in single
 * quotes, each single quote inside written as '\''. The empty text gives ''.
 * A shell cannot carry a zero byte; VLIBCShellFormat refuses such texts.
 */
std::string VLIBCShellQuote(std::string_view text);

/*
 * Copies `templ`, replacing each "%q" by the next argument quoted with
 * VLIBCShellQuote and each "%%" by "%". Returns an empty string, so that no
 * half-built command can run, when the count of "%q" differs from the count
 * of arguments, when the template holds any other "%" sequence, or when an
 * argument holds a zero byte.
 */
std::string VLIBCShellFormat(std::string_view templ, std::initializer_list<std::string_view> args);

#endif
