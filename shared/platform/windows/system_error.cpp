// Error texts on Windows: the system's own message for a Win32 or Winsock code (FormatMessageW),
// in UTF-8 and without the line end that Windows puts after it; the wording, and the final dot
// Windows gives, stay as they are. Where the system has no message, the code's name and number.
#include "shared/platform/system_error.hpp"

#include <windows.h>

#include "shared/platform/windows/error_names.hpp"
#include "shared/platform/windows/utf16.hpp"

namespace roomchat {

// The system's message wins if anything is left of it after trimming; the name table is the
// fallback. Code 10060 with an empty message gives "WSAETIMEDOUT (10060)".
std::string describeErrorCode(int code, std::wstring_view systemText) {
    // Takes one unit off per round: "Access is denied." followed by CR and LF loses the LF, then
    // the CR, and keeps its dot. The empty test has to come first, because back() on an empty view
    // is undefined.
    while (!systemText.empty() && (systemText.back() == L'\r' || systemText.back() == L'\n')) {
        systemText.remove_suffix(1);
    }
    // Tested after the trimming, so a message made of line ends alone counts as none.
    if (!systemText.empty()) {
        return utf8FromUtf16(systemText);
    }
    std::string_view name = errorCodeName(code);
    // A code outside the table, say 12345, gives "Windows error (12345)". Both arms become a
    // string_view, which is turned into a string before the pieces are added to it.
    return std::string(name.empty() ? "Windows error" : name) + " (" + std::to_string(code) + ")";
}

// Fetches the message into a buffer that the system allocates, has describeErrorCode() copy it
// into a string of its own, and only then frees the buffer.
std::string systemErrorText(int code) {
    wchar_t* text = nullptr;
    // ALLOCATE_BUFFER makes the call store a pointer through its buffer argument, hence the
    // address of text and the cast. IGNORE_INSERTS leaves placeholders such as %1 as they are,
    // since no arguments are passed for them.
    const DWORD size = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    // When the call fails, text is still null and the view is empty, which leads
    // describeErrorCode() to the code's name.
    std::string described = describeErrorCode(code, std::wstring_view(text, text ? size : 0));
    // Must follow the line above, whose view points into this buffer. LocalFree accepts null, so a
    // failed call needs no case of its own.
    LocalFree(text);
    return described;
}

// The view returned points at a string literal, so it stays valid for the whole run.
std::string_view errorCodeName(int code) {
    struct Named {
        int code;
        std::string_view name;
    };
    // The Winsock codes, and the Win32 codes that the client's own calls can meet.
    static constexpr Named kNames[] = {
        {ERROR_FILE_NOT_FOUND, "ERROR_FILE_NOT_FOUND"},
        {ERROR_PATH_NOT_FOUND, "ERROR_PATH_NOT_FOUND"},
        {ERROR_ACCESS_DENIED, "ERROR_ACCESS_DENIED"},
        {ERROR_INVALID_HANDLE, "ERROR_INVALID_HANDLE"},
        {ERROR_NOT_ENOUGH_MEMORY, "ERROR_NOT_ENOUGH_MEMORY"},
        {ERROR_INVALID_PARAMETER, "ERROR_INVALID_PARAMETER"},
        {ERROR_BROKEN_PIPE, "ERROR_BROKEN_PIPE"},
        {ERROR_NO_DATA, "ERROR_NO_DATA"},
        {ERROR_OPERATION_ABORTED, "ERROR_OPERATION_ABORTED"},
        {WSAEINTR, "WSAEINTR"},
        {WSAEBADF, "WSAEBADF"},
        {WSAEACCES, "WSAEACCES"},
        {WSAEFAULT, "WSAEFAULT"},
        {WSAEINVAL, "WSAEINVAL"},
        {WSAEMFILE, "WSAEMFILE"},
        {WSAEWOULDBLOCK, "WSAEWOULDBLOCK"},
        {WSAEINPROGRESS, "WSAEINPROGRESS"},
        {WSAEALREADY, "WSAEALREADY"},
        {WSAENOTSOCK, "WSAENOTSOCK"},
        {WSAEDESTADDRREQ, "WSAEDESTADDRREQ"},
        {WSAEMSGSIZE, "WSAEMSGSIZE"},
        {WSAEPROTOTYPE, "WSAEPROTOTYPE"},
        {WSAENOPROTOOPT, "WSAENOPROTOOPT"},
        {WSAEPROTONOSUPPORT, "WSAEPROTONOSUPPORT"},
        {WSAESOCKTNOSUPPORT, "WSAESOCKTNOSUPPORT"},
        {WSAEOPNOTSUPP, "WSAEOPNOTSUPP"},
        {WSAEPFNOSUPPORT, "WSAEPFNOSUPPORT"},
        {WSAEAFNOSUPPORT, "WSAEAFNOSUPPORT"},
        {WSAEADDRINUSE, "WSAEADDRINUSE"},
        {WSAEADDRNOTAVAIL, "WSAEADDRNOTAVAIL"},
        {WSAENETDOWN, "WSAENETDOWN"},
        {WSAENETUNREACH, "WSAENETUNREACH"},
        {WSAENETRESET, "WSAENETRESET"},
        {WSAECONNABORTED, "WSAECONNABORTED"},
        {WSAECONNRESET, "WSAECONNRESET"},
        {WSAENOBUFS, "WSAENOBUFS"},
        {WSAEISCONN, "WSAEISCONN"},
        {WSAENOTCONN, "WSAENOTCONN"},
        {WSAESHUTDOWN, "WSAESHUTDOWN"},
        {WSAETOOMANYREFS, "WSAETOOMANYREFS"},
        {WSAETIMEDOUT, "WSAETIMEDOUT"},
        {WSAECONNREFUSED, "WSAECONNREFUSED"},
        {WSAELOOP, "WSAELOOP"},
        {WSAENAMETOOLONG, "WSAENAMETOOLONG"},
        {WSAEHOSTDOWN, "WSAEHOSTDOWN"},
        {WSAEHOSTUNREACH, "WSAEHOSTUNREACH"},
        {WSAENOTEMPTY, "WSAENOTEMPTY"},
        {WSAEPROCLIM, "WSAEPROCLIM"},
        {WSAEUSERS, "WSAEUSERS"},
        {WSAEDQUOT, "WSAEDQUOT"},
        {WSAESTALE, "WSAESTALE"},
        {WSAEREMOTE, "WSAEREMOTE"},
        {WSASYSNOTREADY, "WSASYSNOTREADY"},
        {WSAVERNOTSUPPORTED, "WSAVERNOTSUPPORTED"},
        {WSANOTINITIALISED, "WSANOTINITIALISED"},
        {WSAEDISCON, "WSAEDISCON"},
        {WSATYPE_NOT_FOUND, "WSATYPE_NOT_FOUND"},
        {WSAHOST_NOT_FOUND, "WSAHOST_NOT_FOUND"},
        {WSATRY_AGAIN, "WSATRY_AGAIN"},
        {WSANO_RECOVERY, "WSANO_RECOVERY"},
        {WSANO_DATA, "WSANO_DATA"},
    };
    // A plain scan in table order is enough: describeErrorCode() comes here only when the system
    // had no message.
    for (const Named& named : kNames) {
        if (named.code == code) {
            return named.name;
        }
    }
    return {};
}

}  // namespace roomchat
