// TMemIniFile: an INI file held in memory. Values live under the single key "section:key"
// (case-insensitive); writes change memory only until UpdateFile rewrites the file. Lines are
// read the way iniparser reads them; a line it could not take (too long, a zero byte, no key)
// is skipped and kept, so one damaged line never costs the rest of the file. The save keeps
// the file's own layout: comments and blank lines stay where they stood, each value stays on
// its line, new keys follow the last key of their section. Lookups are hashed, so files of
// hundreds of thousands of keys load and save in linear time. Not safe for concurrent use:
// callers serialise under hSemIniFile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "runtime/FlatIndex.h"
#include "runtime/Secret.h"
#include "runtime/String.h"

// The longest line iniparser reads (it refuses a whole file with a longer one); lines up to
// it are read as it reads them, longer ones are skipped.
constexpr std::size_t kIniLineLimit = 1000;

// A line the store could not read: its number in the file (from 1) and why.
struct IniDamagedLine {
    std::size_t nLine;
    const char* szReason;
};

class TMemIniFile {
public:
    explicit TMemIniFile(const String& strFileName);
    explicit TMemIniFile(const char* szFileName);
    ~TMemIniFile();
    TMemIniFile(const TMemIniFile&) = delete;
    TMemIniFile& operator=(const TMemIniFile&) = delete;

    // False when the file could not be read (every read then gives its default).
    bool IsLoaded() const { return fLoaded; }
    // The lines skipped while loading, in file order.
    const std::vector<IniDamagedLine>& DamagedLines() const { return vDamaged; }

    String ReadString(const String& strSection, const String& strKey,
                      const String& strDefault) const;
    // strtol with base 0 (decimal, 0x hexadecimal, 0 octal); the default when absent.
    int ReadInteger(const String& strSection, const String& strKey, int nDefault) const;
    bool ValueExists(const String& strSection, const String& strKey) const;
    // True when the file has a header line for the section.
    bool SectionExists(const String& strSection) const;
    // The value as given; the save quotes it where the file could not give it back otherwise.
    void WriteString(const String& strSection, const String& strKey, const String& strValue);
    void WriteInteger(const String& strSection, const String& strKey, int nValue);
    void DeleteKey(const String& strSection, const String& strKey);
    // Rewrites the file in its own layout (above). Keys go only into sections the file has;
    // a store without a file leaves the file created and empty. mode 0600 for a new file.
    void UpdateFile();
    // Same, reporting whether the file was written completely.
    bool UpdateFileChecked();
    // The text UpdateFile writes.
    WipedString Text() const;

private:
    enum class LineKind { kText, kSection, kValue };
    struct Line {
        LineKind eKind;
        WipedString strText;     // kText (and a header kept as it stood): the file's lines
        std::string strSection;  // kSection: its name; kValue: the section it is in
        std::size_t nEntry;      // kValue: its key's index in vEntries
    };
    struct Entry {
        std::string strJoined;
        std::string strSection;
        WipedString strValue;
        bool fDeleted = false;
    };

    void Load(const WipedString& strFile);
    const Entry* Find(const std::string& strJoined) const;
    // The key's index in vEntries, or npos.
    std::size_t IndexOf(const std::string& strJoined, uint32_t nHash) const;
    // The key's index in vEntries.
    std::size_t Set(const std::string& strSection, std::string strJoined, const char* szValue);

    String strFileName;
    bool fLoaded = false;
    // The file's lines end in CR LF (its first line does): written lines end so too.
    bool fCrLf = false;
    std::vector<Line> vLines;
    std::vector<Entry> vEntries;  // in the order the keys first appeared or were written
    FlatIndex mEntries;           // joined key -> index in vEntries
    std::unordered_set<std::string> sSections;  // names that have a header line
    std::vector<IniDamagedLine> vDamaged;
};

// How a value is written on its line ("key=" and this) so that it reads back as the same
// bytes: bare for numbers, "true", "false" and the empty text, otherwise in quotes (double,
// or single when it holds a double quote), bare as the last resort.
WipedString IniValueText(const char* szValue);
