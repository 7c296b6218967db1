/*
 * Holds the command-line help as a single string that is built once and handed out by reference,
 * leaving the choice of output stream and exit status to the caller.
 */
#include "util/cli/cli.h"

namespace quarnutil {

const std::string& UsageText() {
  // Being local to the function, the string is built on the first call, and the language guards
  // that step against concurrent callers. The compiler joins neighbouring literals with nothing
  // between them, so a line ends only where a newline escape stands: "(Cloud Backed " and "Volume
  // - CBV)" print as one line, and the blank at the end of the first piece must stay. Option
  // columns are aligned by hand with blanks.
  static const std::string text =
      "quarnutil: Verify and recover cloud backed files utility\n"
      "Usage: quarnutil <OPTIONS> AOPTIONS QUARNOPTIONS\n"
      "Utility to verify and recover the corrupted files associated with the Quarn tiered volume (Cloud Backed "
      "Volume - CBV).\n"
      "\n"
      "GENERAL OPTIONS (OPTIONS):\n"
      "  -v, --version   Displays the program version information.\n"
      "  -h, --help      Displays the help information.\n"
      "\n"
      "Quarn Options (QUARNOPTIONS):\n"
      "  -c                Specify the path of the configuration file.\n"
      "  -d                Specify the path of the directory.\n"
      "  -f                Specify the path of the report file that was generated during the verify operation.\n"
      "  -e                Encrypts the database credentials saved in the configuration file.\n"
      "  -quarncheck       Flag to do the respective actitvity only for .cbvsig attribute.\n"
      "\n"
      "Action Options (AOPTIONS):\n"
      "Note: Before using the Action Options (AOPTIONS), ensure to encrypt the sensitive information in the "
      "configuration file using the -e command.\n"
      "  --recover-volume        Scans the Cloud Backed Volume (CBV) and recovers the corrupted files.\n"
      "  --verify-volume         Scans the CBV and creates a report file of the corrupted files.\n"
      "  --recover-directory     Scans the directory in the CBV and recovers the corrupted files.\n"
      "  --verify-directory      Scans the directory in the CBV and creates a report file of the corrupted files.\n"
      "  --recover-files         Recovers the corrupted files that are reported during the verify operation. "
      "Specify the report file as input by using the -f option.\n"
      "  --recover-primary       Recovers the cbvsig attributes in primary for directories\n"
      "  --verify-cbvsig         Scans the CBV and verifies if all the files has cbvsig or not.\n";
  return text;
}

}  // namespace quarnutil
