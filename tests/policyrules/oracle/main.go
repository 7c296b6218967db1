// Oracle for the policy rules: prints what Go's standard library answers for
// the building blocks the rules rely on, so the C++ side can be compared row
// for row.
//
// Modes:
//
//	oracle rows       reads rows "op<TAB>hex<TAB>hex..." from stdin and writes
//	                  one line per row: the answer, hex encoded.
//	oracle foldtable  prints every rune r with unicode.SimpleFold(r) != r as
//	                  "r next" in hex, one per line.
//
// Row ops and answers:
//
//	match PATTERN NAME  filepath.Match: "true", "false" or "err:<text>"
//	clean PATH          path.Clean
//	fold A B            strings.EqualFold: "true" or "false"
//	parseuint S         strconv.ParseUint(S, 10, 64): "ok:<n>" or "err:<text>"
//	quote S             strconv.Quote
package main

import (
	"bufio"
	"encoding/hex"
	"fmt"
	"os"
	"path"
	"path/filepath"
	"strconv"
	"strings"
	"unicode"
)

func answer(op string, args []string) string {
	switch op {
	case "match":
		ok, err := filepath.Match(args[0], args[1])
		if err != nil {
			return "err:" + err.Error()
		}
		return strconv.FormatBool(ok)
	case "clean":
		return path.Clean(args[0])
	case "fold":
		return strconv.FormatBool(strings.EqualFold(args[0], args[1]))
	case "parseuint":
		n, err := strconv.ParseUint(args[0], 10, 64)
		if err != nil {
			return "err:" + err.Error()
		}
		return "ok:" + strconv.FormatUint(n, 10)
	case "quote":
		return strconv.Quote(args[0])
	}
	return "unknown op " + op
}

func rows() error {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<24)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		fields := strings.Split(in.Text(), "\t")
		args := make([]string, 0, len(fields)-1)
		for _, f := range fields[1:] {
			b, err := hex.DecodeString(f)
			if err != nil {
				return fmt.Errorf("bad row %q: %v", in.Text(), err)
			}
			args = append(args, string(b))
		}
		fmt.Fprintln(out, hex.EncodeToString([]byte(answer(fields[0], args))))
	}
	return in.Err()
}

func foldtable() {
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for r := rune(0); r <= unicode.MaxRune; r++ {
		if f := unicode.SimpleFold(r); f != r {
			fmt.Fprintf(out, "%x %x\n", r, f)
		}
	}
}

func main() {
	if len(os.Args) != 2 {
		fmt.Fprintln(os.Stderr, "usage: oracle rows|foldtable")
		os.Exit(2)
	}
	switch os.Args[1] {
	case "rows":
		if err := rows(); err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
	case "foldtable":
		foldtable()
	default:
		fmt.Fprintln(os.Stderr, "usage: oracle rows|foldtable")
		os.Exit(2)
	}
}
