#include "imaging/prettyprint/prettyprint.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "platform/plist/yk_ref.h"

namespace {

struct PrettyPrintContext {
  int depth;
  int index;
  const char* indenter;
  FILE* stream;
};

void _QMBYkPrettyPrint_recurse(YkTypeRef object, PrettyPrintContext* context);

bool is_collection(YkTypeRef v) {
  YkTypeID t = YkGetTypeID(v);
  return v && (t == YkDictionaryGetTypeID() || t == YkArrayGetTypeID() || t == YkSetGetTypeID());
}

// A newly allocated UTF-8 text (caller frees), or NULL.
char* _QMBYkGetDescriptionAsCString(YkTypeRef object) {
  std::string text;
#ifdef ORV_PRETTYPRINT_HEX_DATA
  if (object && YkGetTypeID(object) == YkDataGetTypeID()) {
    YkDataRef d = static_cast<YkDataRef>(object);
    const uint8_t* p = YkDataGetBytePtr(d);
    YkIndex n = YkDataGetLength(d);
    text = "0x";
    for (YkIndex i = 0; i < n; i++) {
      char hex[3];
      snprintf(hex, sizeof hex, "%02hX", static_cast<unsigned short>(p[i]));
      text += hex;
    }
    return strdup(text.c_str());
  }
#endif
  if (!object) return nullptr;
  auto desc = orv::yk::adopt(YkCopyDescription(object));
  if (!desc) return strdup("<error getting string representation>");
  text = orv::yk::utf8(desc.get());
  return strdup(text.c_str());
}

void _QMBYkLabelPrettyPrint(const char* label, YkTypeRef value, PrettyPrintContext* context) {
  for (int i = 0; i < context->depth; i++) fputs(context->indenter, context->stream);
  if (!label) label = "";
  fputs(label, context->stream);
  if (!value) {
    fputc('\n', context->stream);
    return;
  }
  if (*label) fputc(':', context->stream);
  if (is_collection(value)) {
    fputc('\n', context->stream);
    PrettyPrintContext nested = {context->depth + 1, 0, context->indenter, context->stream};
    _QMBYkPrettyPrint_recurse(value, &nested);
    return;
  }
  char* desc = _QMBYkGetDescriptionAsCString(value);
  if (*label) fputc(' ', context->stream);
  fputs(desc ? desc : "(NULL)", context->stream);
  fputc('\n', context->stream);
  free(desc);
}

void _QMBYkScalarPrettyPrint(YkTypeRef object, PrettyPrintContext* context) {
  char* desc = _QMBYkGetDescriptionAsCString(object);
  _QMBYkLabelPrettyPrint(desc, nullptr, context);
  free(desc);
}

void _QMBYkDictionaryPrettyPrint(YkTypeRef key, YkTypeRef value, PrettyPrintContext* context) {
  char* label = _QMBYkGetDescriptionAsCString(key);
  _QMBYkLabelPrettyPrint(label, value, context);
  free(label);
}

void _QMBYkArrayPrettyPrint(YkTypeRef value, PrettyPrintContext* context) {
  char label[16];
  snprintf(label, sizeof label, "%d", context->index);
  context->index++;
  _QMBYkLabelPrettyPrint(label, value, context);
}

void _QMBYkBagPrettyPrint(YkTypeRef value, PrettyPrintContext* context) {
  _QMBYkLabelPrettyPrint("", value, context);
}

void _QMBYkPrettyPrint_recurse(YkTypeRef object, PrettyPrintContext* context) {
  YkTypeID t = object ? YkGetTypeID(object) : 0;
  if (object && t == YkDictionaryGetTypeID()) {
    YkDictionaryRef d = static_cast<YkDictionaryRef>(object);
    YkIndex n = YkDictionaryGetCount(d);
    std::vector<const void*> keys(static_cast<size_t>(n)), values(static_cast<size_t>(n));
    YkDictionaryGetKeysAndValues(d, keys.data(), values.data());
    for (YkIndex i = 0; i < n; i++)
      _QMBYkDictionaryPrettyPrint(static_cast<YkTypeRef>(keys[size_t(i)]),
                                  static_cast<YkTypeRef>(values[size_t(i)]), context);
  } else if (object && t == YkArrayGetTypeID()) {
    YkArrayRef a = static_cast<YkArrayRef>(object);
    for (YkIndex i = 0; i < YkArrayGetCount(a); i++)
      _QMBYkArrayPrettyPrint(static_cast<YkTypeRef>(YkArrayGetValueAtIndex(a, i)), context);
  } else if (object && t == YkSetGetTypeID()) {
    YkSetRef s = static_cast<YkSetRef>(object);
    std::vector<const void*> values(static_cast<size_t>(YkSetGetCount(s)));
    YkSetGetValues(s, values.data());
    for (const void* v : values) _QMBYkBagPrettyPrint(static_cast<YkTypeRef>(v), context);
  } else {
    _QMBYkScalarPrettyPrint(object, context);
  }
}

}  // namespace

extern "C" {

void QMBYkPrettyPrintToFileWithIndenter(YkTypeRef object, FILE* stream, const char* indenter) {
  PrettyPrintContext context = {0, 0, indenter ? indenter : "\t", stream ? stream : stdout};
  _QMBYkPrettyPrint_recurse(object, &context);
}

void QMBYkPrettyPrintToFile(YkTypeRef object, FILE* stream) {
  QMBYkPrettyPrintToFileWithIndenter(object, stream, "\t");
}

void QMBYkPrettyPrint(YkTypeRef object) {
  QMBYkPrettyPrintToFileWithIndenter(object, stdout, "\t");
}

void QMBYkPrettyPrintWithIndenter(YkTypeRef object, const char* indenter) {
  QMBYkPrettyPrintToFileWithIndenter(object, stdout, indenter);
}

}  // extern "C"
