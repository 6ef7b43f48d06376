// A vrx for the tests of the Windows build: vrxpatch starts nothing but a
// vrx.exe, so a test that needs a child of its own copies this program as
// vrx.exe and writes its steps into vrx.steps beside it, one a line (UTF-8):
//   touch PATH    makes the file PATH
//   wait PATH     waits until the file PATH exists
//   log PATH      appends its arguments, as one line, to the file PATH
//   out TEXT      writes the line TEXT on standard output
//   err TEXT      writes the line TEXT on standard error
//   echo-input    reads a line of standard input and, if there is one,
//                 writes "read LINE" on standard error
//   run PROGRAM   runs PROGRAM with its own arguments, then ends with its status
//   exit N        ends with status N
// After the last step it ends with status 0; without its steps, with 97.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

namespace {

std::wstring wide(const std::string& text) {
    std::wstring out(text.size(), L'\0');
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      out.data(), static_cast<int>(out.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

std::string utf8(const std::wstring& text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string out(size > 0 ? static_cast<size_t>(size) : 0, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
    return out;
}

// The command line behind the program's own name, as the parent wrote it.
std::wstring arguments() {
    const wchar_t* p = GetCommandLineW();
    if (*p == L'"') {
        ++p;
        while (*p && *p != L'"') ++p;
        if (*p) ++p;
    } else {
        while (*p && *p != L' ' && *p != L'\t') ++p;
    }
    while (*p == L' ' || *p == L'\t') ++p;
    return p;
}

std::wstring steps_path() {
    std::wstring self(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
        if (n < self.size()) {
            self.resize(n);
            break;
        }
        self.resize(self.size() * 2);
    }
    return self.substr(0, self.find_last_of(L'.')) + L".steps";
}

bool exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void put_line(FILE* stream, const std::string& text) {
    std::fputs((text + "\n").c_str(), stream);
    std::fflush(stream);
}

int run(const std::wstring& program) {
    std::wstring line = L"\"" + program + L"\" " + arguments();
    STARTUPINFOW start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    start.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION child{};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &start, &child)) {
        put_line(stderr, "stand-in vrx: can't start " + utf8(program));
        return 98;
    }
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD status = 98;
    GetExitCodeProcess(child.hProcess, &status);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    return static_cast<int>(status);
}

}  // namespace

int main() {
    std::ifstream steps(steps_path().c_str());
    if (!steps) {
        put_line(stderr, "stand-in vrx: no steps beside it");
        return 97;
    }
    std::string step;
    while (std::getline(steps, step)) {
        if (!step.empty() && step.back() == '\r') step.pop_back();
        const size_t blank = step.find(' ');
        const std::string verb = step.substr(0, blank);
        const std::string rest = blank == std::string::npos ? "" : step.substr(blank + 1);
        if (verb == "touch") {
            std::ofstream(wide(rest).c_str(), std::ios::app);
        } else if (verb == "wait") {
            while (!exists(wide(rest))) Sleep(10);
        } else if (verb == "log") {
            std::ofstream(wide(rest).c_str(), std::ios::app | std::ios::binary)
                << utf8(arguments()) << "\n";
        } else if (verb == "out") {
            put_line(stdout, rest);
        } else if (verb == "err") {
            put_line(stderr, rest);
        } else if (verb == "echo-input") {
            std::string line;
            if (std::getline(std::cin, line) && !line.empty()) put_line(stderr, "read " + line);
        } else if (verb == "run") {
            return run(wide(rest));
        } else if (verb == "exit") {
            return std::atoi(rest.c_str());
        } else if (!verb.empty()) {
            put_line(stderr, "stand-in vrx: unknown step " + verb);
            return 96;
        }
    }
    return 0;
}
