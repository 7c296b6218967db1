// Reference log lines for the qlog tests, printed by the levelled text
// logger configured as the daemons' file output and the standard output.
//
// Input, one request a line (fields separated by blanks; "-" is an empty
// value, other texts are hexadecimal bytes):
//
//	line <file|stdout> <level> <message hex> <source hex> <unix seconds>
//	time <unix seconds>
//
// Output: one line per request (a log line, or the RFC 3339 local time).
package main

import (
	"bufio"
	"encoding/hex"
	"fmt"
	"io"
	"os"
	"strconv"
	"strings"
	"time"

	"github.com/sirupsen/logrus"
)

func unhex(s string) string {
	if s == "-" {
		return ""
	}
	b, err := hex.DecodeString(s)
	if err != nil {
		fmt.Fprintln(os.Stderr, "bad hex:", err)
		os.Exit(2)
	}
	return string(b)
}

func main() {
	fileFormat := &logrus.TextFormatter{FullTimestamp: true, DisableColors: true, QuoteEmptyFields: true}
	stdoutFormat := &logrus.TextFormatter{DisableTimestamp: true, DisableColors: true, ForceQuote: true}
	logger := logrus.New()
	logger.Out = io.Discard

	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<20)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		f := strings.Fields(in.Text())
		switch {
		case len(f) == 2 && f[0] == "time":
			sec, err := strconv.ParseInt(f[1], 10, 64)
			if err != nil {
				fmt.Fprintln(os.Stderr, err)
				os.Exit(2)
			}
			fmt.Fprintln(out, time.Unix(sec, 0).Format(time.RFC3339))
		case len(f) == 6 && f[0] == "line":
			lvl, err := logrus.ParseLevel(f[2])
			if err != nil {
				fmt.Fprintln(os.Stderr, err)
				os.Exit(2)
			}
			sec, err := strconv.ParseInt(f[5], 10, 64)
			if err != nil {
				fmt.Fprintln(os.Stderr, err)
				os.Exit(2)
			}
			data := logrus.Fields{}
			if src := unhex(f[4]); src != "" {
				data["source"] = src
			}
			entry := &logrus.Entry{Logger: logger, Data: data, Time: time.Unix(sec, 0), Level: lvl, Message: unhex(f[3])}
			format := fileFormat
			if f[1] == "stdout" {
				format = stdoutFormat
			}
			b, err := format.Format(entry)
			if err != nil {
				fmt.Fprintln(os.Stderr, err)
				os.Exit(2)
			}
			out.Write(b)
		default:
			fmt.Fprintln(os.Stderr, "bad request:", in.Text())
			os.Exit(2)
		}
	}
}
