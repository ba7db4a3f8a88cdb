#pragma once
// The system's error codes in the words a user of this program reads (French), whatever the
// process's locale: strerror answers in English under the C locale the program keeps.
#include <string>

// The text of an errno value; a code without a text of ours keeps the system's own.
std::string SystemErrorText(int error);
