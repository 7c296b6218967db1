package main

// The configuration fetch: getagtconf answers with the agent configuration
// (AgtQuarnInfo) that the test set through the control interface.

import (
	"encoding/json"
	"net/http"
	"sync"
)

// The agent configuration as the server writes it.
type agtGlobalInfo struct {
	Version           int    `json:"version"`
	Fdn               string `json:"fdn"`
	AllowDataInSecure string `json:"useinsecure"`
}

type agtSpecInfo struct {
	Version             int      `json:"version"`
	Fdn                 string   `json:"fdn"`
	Id                  string   `json:"id"`
	GatewayServers      []string `json:"gatewayservers"`
	DataServers         []string `json:"dataservers"`
	AgentsIsEnabled     string   `json:"agentisenabled"`
	AgtPort             string   `json:"agtport"`
	RcAgtPort           string   `json:"rcagtport"`
	ScanPort            string   `json:"scanport"`
	Throttleenabled     string   `json:"throttleenabled"`
	Throttleduration    int      `json:"throttleduration"`
	Throttlefilelimit   int      `json:"Throttlefilelimit"`
	IsOfflineModeActive string   `json:"IsOfflineModeActive"`
	LogLvl              string   `json:"loglvl"`
}

type agtQuarnInfo struct {
	Agi agtGlobalInfo `json:"Agi"`
	Asi agtSpecInfo   `json:"Asi"`
}

// defaultConfig points every server address at this server.
func defaultConfig(self, fdn string) []byte {
	b, _ := json.Marshal(agtQuarnInfo{
		Agi: agtGlobalInfo{Version: 1, Fdn: fdn, AllowDataInSecure: "no"},
		Asi: agtSpecInfo{Version: 1, Fdn: fdn, Id: "quarnsim-agent-1",
			GatewayServers: []string{self}, DataServers: []string{self},
			AgentsIsEnabled: "yes", AgtPort: "65300", RcAgtPort: "65001", ScanPort: "65000",
			Throttleenabled: "no", IsOfflineModeActive: "no"},
	})
	return b
}

// ConfigStore keeps the configuration as raw JSON, so a test can serve
// exactly the bytes it wants (unusual key cases, wrong kinds).
type ConfigStore struct {
	mu   sync.Mutex
	json []byte // GUARDED_BY(mu)
}

func NewConfigStore() *ConfigStore { return &ConfigStore{} }

func (c *ConfigStore) Set(b []byte) {
	c.mu.Lock()
	c.json = append([]byte(nil), b...)
	c.mu.Unlock()
}

func (c *ConfigStore) Get() []byte {
	c.mu.Lock()
	defer c.mu.Unlock()
	return append([]byte(nil), c.json...)
}

type agentInfo struct {
	AgtFdn string `json:"fdn"`
}

func registerConfigEndpoints(s *Sim) {
	s.Handle(Endpoint{Path: "/api/v1/config/srv/getagtconf", JSONBody: true, Plain: true,
		Handle: func(c *Call) {
			var in agentInfo
			if !c.DecodeJSON(&in) {
				return
			}
			c.W.Header().Set("Content-Type", "application/json")
			c.W.WriteHeader(http.StatusOK)
			c.W.Write(c.Sim.Config.Get())
		}})
}
