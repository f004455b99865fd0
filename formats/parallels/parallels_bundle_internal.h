// What the Parallels bundle reader (parallels_bundle.cpp), writer (parallels_bundle_writer.cpp)
// and compaction (parallels_bundle_compact.cpp) share: the descriptor's name and small helpers
// over its XML and the file system.
#pragma once

#include <sys/stat.h>

#include <cstring>

#include "formats/parallels/parallels_bundle.h"
#include "foundation/array.h"
#include "foundation/xml.h"

namespace parallels_bundle {

const char kDescriptorName[] = "DiskDescriptor.xml";
const char kNullGuid[] = "{00000000-0000-0000-0000-000000000000}";

inline TextView View(const char* s)
{
    return TextView{reinterpret_cast<const uint8_t*>(s), static_cast<uint32_t>(std::strlen(s))};
}

inline bool ChildText(const XmlNode* parent, const char* name, TextView* out)
{
    return Xml_GetChildText(parent, name, out);
}

inline XmlNode* Child(const XmlNode* parent, uint32_t i)
{
    return static_cast<XmlNode*>(PtrArray_Get(&parent->children, i));
}

inline bool IsDirectory(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace parallels_bundle
