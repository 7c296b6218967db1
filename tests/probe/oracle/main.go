// Reference for the health file: decodes the record given as the one
// argument (JSON) into the health record the dashboard reads and writes it to
// standard output as Go's indenting encoder does (two spaces, no prefix, no
// newline at the end).
//
//	probe_oracle '<record as JSON>'
package main

import (
	"encoding/json"
	"fmt"
	"os"
)

type ServiceHealth struct {
	ServiceName    string          `json:"serviceName"`
	Status         string          `json:"status"`
	Uptime         int64           `json:"runningSince"`
	AdditionalInfo []string        `json:"additionalInfo"`
	Children       []ServiceHealth `json:"children"`
}

func main() {
	if len(os.Args) != 2 {
		fmt.Fprintln(os.Stderr, "usage: probe_oracle '<record as JSON>'")
		os.Exit(2)
	}
	var top ServiceHealth
	if err := json.Unmarshal([]byte(os.Args[1]), &top); err != nil {
		fmt.Fprintln(os.Stderr, "probe_oracle:", err)
		os.Exit(2)
	}
	out, err := json.MarshalIndent(top, "", "  ")
	if err != nil {
		fmt.Fprintln(os.Stderr, "probe_oracle:", err)
		os.Exit(1)
	}
	os.Stdout.Write(out)
}
