// Reference for the agent configuration's JSON: reads one JSON text per
// input line (each line itself a JSON string holding the document), decodes
// it with encoding/json into the record the Go peers use, and prints one JSON
// line {"out": <re-encoded record>, "err": <decode error or "">}.
package main

import (
	"bufio"
	"encoding/json"
	"fmt"
	"os"
)

type AgtGlobalInfo struct {
	Version           int64  `json:"version"`
	Fdn               string `json:"fdn"`
	AllowDataInSecure string `json:"useinsecure"`
}

type AgtSpecInfo struct {
	Version             int64    `json:"version"`
	Fdn                 string   `json:"fdn"`
	Id                  string   `json:"id"`
	GatewayServers      []string `json:"gatewayservers"`
	DataServers         []string `json:"dataservers"`
	AgentsIsEnabled     string   `json:"agentisenabled"`
	AgtPort             string   `json:"agtport"`
	RcAgtPort           string   `json:"rcagtport"`
	ScanPort            string   `json:"scanport"`
	Throttleenabled     string   `json:"throttleenabled"`
	Throttleduration    int64    `json:"throttleduration"`
	Throttlefilelimit   int64    `json:"Throttlefilelimit"`
	IsOfflineModeActive string   `json:"IsOfflineModeActive"`
	LogLvl              string   `json:"loglvl"`
}

type AgtQuarnInfo struct {
	Agi AgtGlobalInfo `json:"Agi"`
	Asi AgtSpecInfo   `json:"Asi"`
}

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<20)
	for in.Scan() {
		var doc string
		if err := json.Unmarshal(in.Bytes(), &doc); err != nil {
			fmt.Fprintln(os.Stderr, "bad input line:", err)
			os.Exit(2)
		}
		var cfg AgtQuarnInfo
		errText := ""
		if err := json.Unmarshal([]byte(doc), &cfg); err != nil {
			errText = err.Error()
		}
		out, _ := json.Marshal(cfg)
		line, _ := json.Marshal(map[string]string{"out": string(out), "err": errText})
		fmt.Println(string(line))
	}
}
