/*
 * Maps file extensions to MIME types and back, starting from a built-in list that can be overlaid
 * with the content types in the Windows registry. Filling runs through text lines:
 * FillDefaultMimeTypes writes "ext=type" lines, MergeSystemTypes replaces or appends some of them,
 * and LoadFromStrings turns the result into the table's two parallel lists and its hash index.
 * Because loading keeps the first line of an extension, the merge has to change that first line
 * for a system type to take effect. Lookups go to the table, call BuildCache once on a miss and
 * then search again. The table has no lock, so callers sharing one between threads must serialize
 * lookups too, as a miss can modify it.
 */
#include "jovNetGlobalProtocols.h"

#include <iterator>
#include <unordered_map>

#include "Exceptions.h"
#include "Registry.h"
#include "StringList.h"
#include "Text.h"

namespace jov {

// Extension first, then its type. The first extension listed for a type is its default extension;
// the last twelve lines repeat extensions given earlier and are ignored on loading (the first wins).
const std::string_view NetDefaultMimeTypeLines[] = {
    ".nml=animation/narrative",
    ".aac=audio/mp4",
    ".aif=audio/x-aiff",
    ".aifc=audio/x-aiff",
    ".aiff=audio/x-aiff",
    ".au=audio/basic",
    ".snd=audio/basic",
    ".gsm=audio/x-gsm",
    ".kar=audio/midi",
    ".mid=audio/midi",
    ".midi=audio/midi",
    ".m3u=audio/mpegurl",
    ".m4a=audio/x-mpg",
    ".mpega=audio/x-mpg",
    ".mp2=audio/x-mpg",
    ".mp3=audio/x-mpg",
    ".mpga=audio/x-mpg",
    ".pls=audio/x-scpls",
    ".qcp=audio/vnd.qcelp",
    ".ra=audio/x-realaudio",
    ".ram=audio/x-pn-realaudio",
    ".rm=audio/x-pn-realaudio",
    ".sd2=audio/x-sd2",
    ".sid=audio/prs.sid",
    ".wav=audio/x-wav",
    ".wax=audio/x-ms-wax",
    ".wma=audio/x-ms-wma",
    ".mjf=audio/x-vnd.AudioExplosion.MjuiceMediaFile",
    ".art=image/x-jg",
    ".bmp=image/bmp",
    ".cdr=image/x-coreldraw",
    ".cdt=image/x-coreldrawtemplate",
    ".cpt=image/x-corelphotopaint",
    ".djv=image/vnd.djvu",
    ".djvu=image/vnd.djvu",
    ".gif=image/gif",
    ".ief=image/ief",
    ".ico=image/x-icon",
    ".jng=image/x-jng",
    ".jpg=image/jpeg",
    ".jpeg=image/jpeg",
    ".jpe=image/jpeg",
    ".pat=image/x-coreldrawpattern",
    ".pcx=image/pcx",
    ".pbm=image/x-portable-bitmap",
    ".pgm=image/x-portable-graymap",
    ".pict=image/x-pict",
    ".png=image/x-png",
    ".pnm=image/x-portable-anymap",
    ".pntg=image/x-macpaint",
    ".ppm=image/x-portable-pixmap",
    ".psd=image/x-psd",
    ".qtif=image/x-quicktime",
    ".ras=image/x-cmu-raster",
    ".rf=image/vnd.rn-realflash",
    ".rgb=image/x-rgb",
    ".rp=image/vnd.rn-realpix",
    ".sgi=image/x-sgi",
    ".svg=image/svg+xml",
    ".svgz=image/svg+xml",
    ".targa=image/x-targa",
    ".tif=image/x-tiff",
    ".wbmp=image/vnd.wap.wbmp",
    ".webp=image/webp",
    ".xbm=image/xbm",
    ".xpm=image/x-xpixmap",
    ".xwd=image/x-xwindowdump",
    ".323=text/h323",
    ".xml=text/xml",
    ".uls=text/iuls",
    ".txt=text/plain",
    ".rtx=text/richtext",
    ".wsc=text/scriptlet",
    ".rt=text/vnd.rn-realtext",
    ".htt=text/webviewhtml",
    ".htc=text/x-component",
    ".vcf=text/x-vcard",
    ".wml=text/vnd.wap.wml",
    ".wmls=text/vnd.wap.wmlscript",
    ".asm=text/x-asm",
    ".p=text/x-pascal",
    ".pas=text/x-pascal",
    ".cs=text/x-csharp",
    ".c=text/x-csrc",
    ".c++=text/x-c++src",
    ".cpp=text/x-c++src",
    ".cxx=text/x-c++src",
    ".cc=text/x-c++src",
    ".h=text/x-chdr",
    ".h++=text/x-c++hdr",
    ".hpp=text/x-c++hdr",
    ".hxx=text/x-c++hdr",
    ".hh=text/x-c++hdr",
    ".java=text/x-java",
    ".css=text/css",
    ".js=text/javascript",
    ".ls=text/javascript",
    ".mocha=text/javascript",
    ".htm=text/html",
    ".html=text/html",
    ".sgm=text/sgml",
    ".sgml=text/sgml",
    ".asf=video/x-ms-asf",
    ".asx=video/x-ms-asf",
    ".avi=video/x-msvideo",
    ".dl=video/dl",
    ".dv=video/dv",
    ".flc=video/flc",
    ".fli=video/fli",
    ".gl=video/gl",
    ".lsf=video/x-la-asf",
    ".lsx=video/x-la-asf",
    ".mng=video/x-mng",
    ".mp4=video/mpeg",
    ".mpa=video/mpeg",
    ".mpe=video/mpeg",
    ".mpg=video/mpeg",
    ".mpeg=video/x-mpeg2a",
    ".ogv=video/ogg",
    ".moov=video/quicktime",
    ".mov=video/quicktime",
    ".qt=video/quicktime",
    ".mxu=video/vnd.mpegurl",
    ".qtc=video/x-qtc",
    ".rv=video/vnd.rn-realvideo",
    ".ivf=video/x-ivf",
    ".webm=video/webm",
    ".wm=video/x-ms-wm",
    ".wmp=video/x-ms-wmp",
    ".wmv=video/x-ms-wmv",
    ".wmx=video/x-ms-wmx",
    ".wvx=video/x-ms-wvx",
    ".rms=video/vnd.rn-realvideo-secure",
    ".movie=video/x-sgi-movie",
    ".7z=application/x-7z-compressed",
    ".a=application/x-archive",
    ".aab=application/x-authorware-bin",
    ".aam=application/x-authorware-map",
    ".aas=application/x-authorware-seg",
    ".abw=application/x-abiword",
    ".ace=application/x-ace-compressed",
    ".ai=application/postscript",
    ".eps=application/postscript",
    ".ps=application/postscript",
    ".alz=application/x-alz-compressed",
    ".ani=application/x-navi-animation",
    ".arj=application/x-arj",
    ".bat=application/x-msdos-program",
    ".com=application/x-msdos-program",
    ".dll=application/x-msdos-program",
    ".exe=application/x-msdos-program",
    ".bcpio=application/x-bcpio",
    ".boz=application/x-bzip2",
    ".bz2=application/x-bzip2",
    ".bz=application/x-bzip",
    ".cab=application/vnd.ms-cab-compressed",
    ".cat=application/vnd.ms-pki.seccat",
    ".ccn=application/x-cnc",
    ".cco=application/x-cocoa",
    ".cdf=application/x-cdf",
    ".cer=application/x-x509-ca-cert",
    ".chm=application/vnd.ms-htmlhelp",
    ".chrt=application/vnd.kde.kchart",
    ".cil=application/vnd.ms-artgalry",
    ".class=application/java-vm",
    ".clp=application/x-msclip",
    ".cpio=application/x-cpio",
    ".cqk=application/x-calquick",
    ".crd=application/x-mscardfile",
    ".crl=application/pkix-crl",
    ".csh=application/x-csh",
    ".dar=application/x-dar",
    ".dbf=application/x-dbase",
    ".dcr=application/x-director",
    ".dir=application/x-director",
    ".dxr=application/x-director",
    ".deb=application/x-debian-package",
    ".udeb=application/x-debian-package",
    ".dmg=application/x-apple-diskimage",
    ".doc=application/msword",
    ".dot=application/msword",
    ".dvi=application/x-dvi",
    ".ebk=application/x-expandedbook",
    ".evy=application/envoy",
    ".fdf=application/vnd.fdf",
    ".fif=application/fractals",
    ".flm=application/vnd.kde.kivio",
    ".fml=application/x-file-mirror-list",
    ".gzip=application/x-gzip",
    ".gz=application/x-gzip",
    ".gnumeric=application/x-gnumeric",
    ".gtar=application/x-gtar",
    ".hdf=application/x-hdf",
    ".hlp=application/winhlp",
    ".hpf=application/x-icq-hpf",
    ".hqx=application/mac-binhex40",
    ".hta=application/hta",
    ".ims=application/vnd.ms-ims",
    ".ins=application/x-internet-signup",
    ".iii=application/x-iphone",
    ".iso=application/x-iso9660-image",
    ".jar=application/java-archive",
    ".karbon=application/vnd.kde.karbon",
    ".kfo=application/vnd.kde.kformula",
    ".kon=application/vnd.kde.kontour",
    ".kpr=application/vnd.kde.kpresenter",
    ".kpt=application/vnd.kde.kpresenter",
    ".kwd=application/vnd.kde.kword",
    ".kwt=application/vnd.kde.kword",
    ".latex=application/x-latex",
    ".lha=application/x-lzh",
    ".lzh=application/x-lzh",
    ".lcc=application/fastman",
    ".lrm=application/vnd.ms-lrm",
    ".lz=application/x-lzip",
    ".lzma=application/x-lzma",
    ".lzo=application/x-lzop",
    ".lzx=application/x-lzx",
    ".m13=application/x-msmediaview",
    ".m14=application/x-msmediaview",
    ".mvb=application/x-msmediaview",
    ".mpp=application/vnd.ms-project",
    ".man=application/x-troff-man",
    ".mdb=application/x-msaccess",
    ".me=application/x-troff-me",
    ".ms=application/x-troff-ms",
    ".msi=application/x-msi",
    ".mny=application/x-msmoney",
    ".nix=application/x-mix-transfer",
    ".o=application/x-object",
    ".oda=application/oda",
    ".odb=application/vnd.oasis.opendocument.database",
    ".odc=application/vnd.oasis.opendocument.chart",
    ".odf=application/vnd.oasis.opendocument.formula",
    ".odg=application/vnd.oasis.opendocument.graphics",
    ".odi=application/vnd.oasis.opendocument.image",
    ".odm=application/vnd.oasis.opendocument.text-master",
    ".odp=application/vnd.oasis.opendocument.presentation",
    ".ods=application/vnd.oasis.opendocument.spreadsheet",
    ".ogg=application/ogg",
    ".odt=application/vnd.oasis.opendocument.text",
    ".otg=application/vnd.oasis.opendocument.graphics-template",
    ".oth=application/vnd.oasis.opendocument.text-web",
    ".otp=application/vnd.oasis.opendocument.presentation-template",
    ".ots=application/vnd.oasis.opendocument.spreadsheet-template",
    ".ott=application/vnd.oasis.opendocument.text-template",
    ".p10=application/pkcs10",
    ".p12=application/x-pkcs12",
    ".p7b=application/x-pkcs7-certificates",
    ".p7m=application/pkcs7-mime",
    ".p7r=application/x-pkcs7-certreqresp",
    ".p7s=application/pkcs7-signature",
    ".package=application/vnd.autopackage",
    ".pfr=application/font-tdpfr",
    ".pdf=application/pdf",
    ".pko=application/vnd.ms-pki.pko",
    ".pl=application/x-perl",
    ".pnq=application/x-icq-pnq",
    ".pot=application/mspowerpoint",
    ".pps=application/mspowerpoint",
    ".ppt=application/mspowerpoint",
    ".ppz=application/mspowerpoint",
    ".pub=application/x-mspublisher",
    ".qpw=application/x-quattropro",
    ".wb1=application/x-quattropro",
    ".wb2=application/x-quattropro",
    ".wb3=application/x-quattropro",
    ".qtl=application/x-quicktimeplayer",
    ".rar=application/rar",
    ".rdf=application/rdf+xml",
    ".rjs=application/vnd.rn-realsystem-rjs",
    ".rmf=application/vnd.rmf",
    ".rmp=application/vnd.rn-rn_music_package",
    ".rmx=application/vnd.rn-realsystem-rmx",
    ".rnx=application/vnd.rn-realplayer",
    ".rpm=application/x-redhat-package-manager",
    ".rsml=application/vnd.rn-rsml",
    ".rtsp=application/x-rtsp",
    ".rss=application/rss+xml",
    ".scm=application/x-icq-scm",
    ".ser=application/java-serialized-object",
    ".scd=application/x-msschedule",
    ".sda=application/vnd.stardivision.draw",
    ".sdc=application/vnd.stardivision.calc",
    ".sdd=application/vnd.stardivision.impress",
    ".sdp=application/x-sdp",
    ".setpay=application/set-payment-initiation",
    ".setreg=application/set-registration-initiation",
    ".sh=application/x-sh",
    ".shar=application/x-shar",
    ".shw=application/presentations",
    ".sit=application/x-stuffit",
    ".sitx=application/x-stuffitx",
    ".skd=application/x-koan",
    ".skm=application/x-koan",
    ".skp=application/x-koan",
    ".skt=application/x-koan",
    ".smf=application/vnd.stardivision.math",
    ".smi=application/smil",
    ".smil=application/smil",
    ".spl=application/futuresplash",
    ".ssm=application/streamingmedia",
    ".sst=application/vnd.ms-pki.certstore",
    ".stc=application/vnd.sun.xml.calc.template",
    ".std=application/vnd.sun.xml.draw.template",
    ".sti=application/vnd.sun.xml.impress.template",
    ".stl=application/vnd.ms-pki.stl",
    ".stw=application/vnd.sun.xml.writer.template",
    ".svi=application/softvision",
    ".sv4cpio=application/x-sv4cpio",
    ".sv4crc=application/x-sv4crc",
    ".swf=application/x-shockwave-flash",
    ".swf1=application/x-shockwave-flash",
    ".sxc=application/vnd.sun.xml.calc",
    ".sxi=application/vnd.sun.xml.impress",
    ".sxm=application/vnd.sun.xml.math",
    ".sxw=application/vnd.sun.xml.writer",
    ".sxg=application/vnd.sun.xml.writer.global",
    ".t=application/x-troff",
    ".tr=application/x-troff",
    ".troff=application/x-troff",
    ".tar=application/x-tar",
    ".tcl=application/x-tcl",
    ".tex=application/x-tex",
    ".texi=application/x-texinfo",
    ".texinfo=application/x-texinfo",
    ".tbz=application/x-bzip-compressed-tar",
    ".tbz2=application/x-bzip-compressed-tar",
    ".tgz=application/x-compressed-tar",
    ".tlz=application/x-lzma-compressed-tar",
    ".trm=application/x-msterminal",
    ".tsp=application/dsptype",
    ".torrent=application/x-bittorrent",
    ".ttz=application/t-time",
    ".txz=application/x-xz-compressed-tar",
    ".uin=application/x-icq",
    ".urls=application/x-url-list",
    ".ustar=application/x-ustar",
    ".vcd=application/x-cdlink",
    ".vor=application/vnd.stardivision.writer",
    ".vsl=application/x-cnet-vsl",
    ".wcm=application/vnd.ms-works",
    ".wdb=application/vnd.ms-works",
    ".wks=application/vnd.ms-works",
    ".wps=application/vnd.ms-works",
    ".wmd=application/x-ms-wmd",
    ".wms=application/x-ms-wms",
    ".wmz=application/x-ms-wmz",
    ".wp5=application/wordperfect5.1",
    ".wpd=application/wordperfect",
    ".wpl=application/vnd.ms-wpl",
    ".wri=application/x-mswrite",
    ".xfdf=application/vnd.adobe.xfdf",
    ".xls=application/x-msexcel",
    ".xlb=application/x-msexcel",
    ".xpi=application/x-xpinstall",
    ".xps=application/vnd.ms-xpsdocument",
    ".xsd=application/vnd.sun.xml.draw",
    ".xul=application/vnd.mozilla.xul+xml",
    ".z=application/x-compress",
    ".zoo=application/x-zoo",
    ".zip=application/x-zip-compressed",
    ".wmlc=application/vnd.wap.wmlc",
    ".wmlsc=application/vnd.wap.wmlscriptc",
    ".xhtml=application/xhtml+xml",
    ".xht=application/xhtml+xml",
    ".dist=vnd.apple.installer+xml",
    ".distz=vnd.apple.installer+xml",
    ".mpkg=vnd.apple.installer+xml",
    ".pkg=vnd.apple.installer+xml",
    ".shtml=server-parsed-html",
    ".mht=message/rfc822",
    ".m3u=audio/x-mpegurl",
    ".xbm=image/x-xbitmap",
    ".mp2=video/mpeg",
    ".mp3=video/mpeg",
    ".asx=video/x-ms-asf-plugin",
    ".asf=application/vnd.ms-asf",
    ".cpt=application/mac-compactpro",
    ".rm=application/vnd.rn-realmedia",
    ".wbmp=image/vnd.wap.wbmp",
    ".rdf=application/rdf+xml",
    ".rss=application/rss+xml",
    ".xml=text/xml",
};
// Computed here because the header declares the array without a bound, so other units cannot take
// its size themselves. It follows the list when lines are added or removed.
const int NetDefaultMimeTypeLineCount = static_cast<int>(std::size(NetDefaultMimeTypeLines));

namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

// The lines of an "ext=type" list by extension, so that merging thousands of system types does not
// search the list for each of them.
class TExtensionLines {
public:
    // Indexes the lines already present, so it must be built after the built-in lines are in the
    // list. try_emplace leaves an existing key alone, which makes a repeated extension point to
    // its first line: ".mp3" maps to the "audio/x-mpg" line and not to the later "video/mpeg" one.
    // Lines without "=" get no entry.
    explicit TExtensionLines(TStrings* lines) : FLines(lines) {
        for (int i = 0; i < lines->Count(); ++i) {
            const std::string s = lines->Strings(i);
            const size_t eq = s.find('=');
            if (eq != std::string::npos)
                FIndex.try_emplace(AnsiLowerCase(std::string_view(s).substr(0, eq)), i);
        }
    }

    // The line of the extension (the first one) gets the type; else a line is appended.
    void Set(const std::string& ext, const std::string& mimeType) {
        const std::string line = ext + "=" + mimeType;
        // Count() is read before the line is added, so for a new extension it is exactly the
        // position the appended line will take. For a known one the stored position stays and the
        // line there is overwritten, keeping its place in the list and so its rank when a type is
        // mapped back to its first extension.
        const auto [it, added] = FIndex.try_emplace(AnsiLowerCase(ext), FLines->Count());
        if (added)
            FLines->Add(line);
        else
            FLines->Put(it->second, line);
    }

private:
    // Borrowed, not owned. The positions in FIndex hold only while lines are replaced in place or
    // appended at the end; inserting, deleting or sorting during the merge would make Set
    // overwrite the wrong line.
    TStrings* FLines;
    std::unordered_map<std::string, int> FIndex;
};

// Gives an empty text when the value cannot be read and also when it is not of type REG_SZ, so
// callers need just one test for "no usable value". The key stays open and belongs to the caller.
std::string ReadStringValue(win::HKEY key, std::string_view name) {
    std::string value;
    uint32_t type = 0;
    if (win::RegQueryValueEx(key, name, &type, &value) != win::ERROR_SUCCESS || type != win::REG_SZ)
        return {};
    return value;
}

// Reads one value of a sub-key of HKEY_CLASSES_ROOT; keys that do not open give an empty text.
std::string ReadRootKeyValue(const std::string& subKey, std::string_view name) {
    win::HKEY key = nullptr;
    if (win::RegOpenKeyEx(win::HKEY_CLASSES_ROOT, subKey, 0, win::KEY_READ, &key) != win::ERROR_SUCCESS)
        return {};
    // The value is taken into a local first so that the key can be closed before returning,
    // whether or not the value was found.
    std::string value = ReadStringValue(key, name);
    win::RegCloseKey(key);
    return value;
}

// Collects the names by rising index until the call returns anything but success. The end of the
// keys and a failure look the same here, so a failure part way yields the names read so far.
// Taking all names first lets callers open other keys, or close this one, while they go through
// the result.
std::vector<std::string> SubKeyNames(win::HKEY key) {
    std::vector<std::string> names;
    std::string name;
    for (uint32_t i = 0; win::RegEnumKeyEx(key, i, name) == win::ERROR_SUCCESS; ++i)
        names.push_back(name);
    return names;
}

// Overlays the registry's content types on the lines in two passes, both through the same index,
// so the second pass also finds extensions that the first one appended. Registry data that is
// missing or of another type is skipped and leaves the built-in line as it was.
void MergeSystemTypes(TStrings* lines) {
    TExtensionLines extensionLines(lines);
    // Extensions with their "Content Type".
    for (const std::string& name : SubKeyNames(win::HKEY_CLASSES_ROOT)) {
        // HKEY_CLASSES_ROOT also holds class names and other keys; the ones that describe a file
        // extension start with ".".
        if (name.empty() || name[0] != '.') continue;
        const std::string type = ReadRootKeyValue(name, "Content Type");
        if (!type.empty()) extensionLines.Set(LowerCase(name), LowerCase(type));
    }
    // Types with their "Extension"; this runs second so that it wins for an extension named in both.
    const std::string database = "\\MIME\\Database\\Content Type";
    win::HKEY key = nullptr;
    if (win::RegOpenKeyEx(win::HKEY_CLASSES_ROOT, database, 0, win::KEY_READ, &key) != win::ERROR_SUCCESS)
        return;
    // The names are copied out so the database key can be closed at once; the loop below reopens
    // each sub-key by its full path through ReadRootKeyValue.
    const std::vector<std::string> types = SubKeyNames(key);
    win::RegCloseKey(key);
    for (const std::string& type : types) {
        // Here the sub-key's name is the type and the value is the extension, the reverse of the
        // first pass. A sub-key "image/png" with the extension ".png" turns the built-in line
        // ".png=image/x-png" into ".png=image/png". When several types name the same extension,
        // the one enumerated last stays.
        std::string ext = LowerCase(ReadRootKeyValue(database + "\\" + type, "Extension"));
        if (ext.empty()) continue;
        // Some values may lack the dot; without it the extension would miss its existing line in
        // the index and be appended as a second one, which loading would then ignore.
        if (ext[0] != '.') ext.insert(0, 1, '.');
        extensionLines.Set(ext, LowerCase(type));
    }
}

// The extension of the last path segment, from its last "." on.
std::string FileExtOf(const std::string& fileName) {
    // Both separators are accepted. The last dot counts only when it lies in the last segment: in
    // "v1.2/readme" the dot is at 2 and the segment starts at 5, so the result is empty.
    // "a.tar.gz" gives ".gz", and a name such as ".profile" is returned whole as its own
    // extension.
    const size_t segment = fileName.find_last_of("/\\");
    const size_t start = segment == std::string::npos ? 0 : segment + 1;
    const size_t dot = fileName.rfind('.');
    if (dot == std::string::npos || dot < start) return {};
    return fileName.substr(dot);
}

} // namespace

void FillDefaultMimeTypes(TStrings* lines, bool loadFromOS) {
    JOV_ASSERT(lines != nullptr);
    if (lines->Count() > 0) return;
    // Every BeginUpdate needs its EndUpdate, so the catch block ends the update before passing the
    // exception on. Lines added up to that point remain in the list.
    lines->BeginUpdate();
    try {
        for (std::string_view line : NetDefaultMimeTypeLines)
            lines->Add(line);
        // Must follow the built-in lines: the merge indexes what is in the list when it starts,
        // and running it first would put system lines ahead of the built-in ones without replacing
        // them.
        if (loadFromOS) MergeSystemTypes(lines);
    } catch (...) {
        lines->EndUpdate();
        throw;
    }
    lines->EndUpdate();
}

// Only records the choice and fills nothing, since a virtual call made here would not reach a
// subclass's override. With autoFill set, the fill is over before the creating code gets the
// object, so LoadTypesFromOS and OnBuildCache must be set in a subclass constructor to affect it;
// otherwise pass false and let the first lookup fill the table.
TNetMimeTable::TNetMimeTable(bool autoFill) : LoadTypesFromOS(true), FAutoFill(autoFill) {}

void TNetMimeTable::AfterConstruction() {
    if (FAutoFill) BuildCache();
}

void TNetMimeTable::BuildCache() {
    // An assigned handler runs on every call, even when the table already has entries, and each
    // lookup that misses calls this again. A handler therefore has to cope with being repeated,
    // for example by passing false for raiseOnError when it adds types that may be present.
    if (OnBuildCache) {
        OnBuildCache(this);
        return;
    }
    // The emptiness test keeps a miss in a filled table cheap and preserves entries added by hand.
    // It also means that a table holding even one such entry is not given the built-in list by a
    // later lookup.
    if (FFileExt.empty()) LoadDefaultTypes();
}

void TNetMimeTable::LoadDefaultTypes() {
    // A fresh list is used because FillDefaultMimeTypes does nothing for one that already has
    // lines. LoadFromStrings then replaces the table's whole content, so an override that wants to
    // add its own types should do so after calling this method.
    TStringList lines;
    FillDefaultMimeTypes(&lines, LoadTypesFromOS);
    LoadFromStrings(&lines, '=');
}

int TNetMimeTable::IndexOfExt(std::string_view ext) const {
    // The key is folded with the same function that AddMimeType uses when storing it; the two must
    // stay alike or entries would no longer be found. The argument needs its leading ".", as
    // nothing is added here. Returns -1 when absent.
    const auto it = FExtIndex.find(AnsiLowerCase(ext));
    return it == FExtIndex.end() ? -1 : it->second;
}

int TNetMimeTable::IndexOfType(std::string_view mimeType) const {
    // Scans from the front because a type can belong to several extensions and the earliest entry
    // is its default: with the built-in list alone, "image/jpeg" finds ".jpg" before ".jpeg" and
    // ".jpe". This makes the table's order significant.
    for (size_t i = 0; i < FMIMEList.size(); ++i)
        if (SameText(FMIMEList[i], mimeType)) return static_cast<int>(i);
    return -1;
}

// The one place where entries are added, and so where the table's rules are kept: lower case, a
// leading ".", no empty parts and no repeated extension. All checks come before the first change,
// so a rejected pair leaves the table untouched. An existing extension is never given a new type
// here.
void TNetMimeTable::AddMimeType(const std::string& ext, const std::string& mimeType, bool raiseOnError) {
    std::string lowerExt = LowerCase(ext);
    const std::string lowerType = LowerCase(mimeType);
    if (lowerExt.empty()) {
        if (raiseOnError) ENetException::Toss("Extension is empty");
        return;
    }
    if (lowerType.empty()) {
        if (raiseOnError) ENetException::Toss("Mimetype is empty");
        return;
    }
    // Done before the duplicate check so that "TXT" and ".txt" count as the same extension.
    if (lowerExt[0] != '.') lowerExt.insert(0, 1, '.');
    if (IndexOfExt(lowerExt) >= 0) {
        if (raiseOnError) ENetException::Toss("Extension already exits");
        return;
    }
    // The index takes the size before the push, which is the position the new entry is about to
    // get. The three containers have to grow together, since lookups use a position found in one
    // to read another.
    FExtIndex.emplace(AnsiLowerCase(lowerExt), static_cast<int>(FFileExt.size()));
    FFileExt.push_back(std::move(lowerExt));
    FMIMEList.push_back(lowerType);
}

std::string TNetMimeTable::GetFileMIMEType(const std::string& fileName) {
    const std::string ext = LowerCase(FileExtOf(fileName));
    // A name without an extension gives an empty text, which AddMimeType never stores, so it
    // misses as an unknown extension does. The miss calls BuildCache and the search is repeated,
    // which finds something only if that call filled or extended the table.
    int i = IndexOfExt(ext);
    if (i < 0) {
        BuildCache();
        i = IndexOfExt(ext);
    }
    return i >= 0 ? FMIMEList[static_cast<size_t>(i)] : std::string(kOctetStream);
}

std::string TNetMimeTable::GetDefaultFileExt(const std::string& mimeType) {
    const std::string type = LowerCase(mimeType);
    // Works like GetFileMIMEType, but by a scan over the types. The result includes the leading
    // ".". The argument must be the bare type: a header value with parameters, such as "text/html;
    // charset=utf-8", matches no entry of the built-in list.
    int i = IndexOfType(type);
    if (i < 0) {
        BuildCache();
        i = IndexOfType(type);
    }
    return i >= 0 ? FFileExt[static_cast<size_t>(i)] : std::string();
}

void TNetMimeTable::LoadFromStrings(TStrings* lines, char separator) {
    JOV_ASSERT(lines != nullptr);
    // All three are cleared together, since an index entry left behind would point into the
    // emptied lists and make AddMimeType reject its extension as already present.
    FFileExt.clear();
    FMIMEList.clear();
    FExtIndex.clear();
    for (int i = 0; i < lines->Count(); ++i) {
        const std::string line = lines->Strings(i);
        const size_t sep = line.find(separator);
        if (sep == std::string::npos) continue;
        // Splits at the first separator, so later ones stay part of the type. Passing false lets
        // repeated extensions and lines with an empty part drop out quietly; the built-in list
        // depends on this, as its second ".mp3" line would otherwise raise. Blanks around the
        // separator are not trimmed and become part of the text.
        AddMimeType(LowerCase(std::string_view(line).substr(0, sep)), line.substr(sep + 1), false);
    }
}

// Writes lines that LoadFromStrings can read back with the same separator, provided that character
// occurs in no extension. With "+" the entry ".c++" would be split after ".c" on reading.
void TNetMimeTable::SaveToStrings(TStrings* lines, char separator) const {
    JOV_ASSERT(lines != nullptr);
    lines->BeginUpdate();
    try {
        // Inside the update bracket, so that clearing and refilling count as one change. If adding
        // fails, the earlier content of the list is already gone.
        lines->Clear();
        for (size_t i = 0; i < FFileExt.size(); ++i)
            lines->Add(FFileExt[i] + separator + FMIMEList[i]);
    } catch (...) {
        lines->EndUpdate();
        throw;
    }
    lines->EndUpdate();
}

std::string MIMETypeOfFile(const std::string& fileName) {
    // Builds a complete table for this single call, registry pass included, and releases it on
    // return. Code that looks up many names should keep a TNetMimeTable of its own; in return,
    // each call here sees the registry as it is at that moment.
    const TOwned<TNetMimeTable> table = MakeOwned<TNetMimeTable>(true);
    return table->GetFileMIMEType(fileName);
}

} // namespace jov
