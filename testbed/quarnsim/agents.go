package main

// Agent and cluster-resource registration.

import (
	"net"
	"net/http"
	"sync"
	"time"
)

// agent is the registration body, with the keys of the wire.
type agent struct {
	Name         string   `json:"name"`
	IsCluster    bool     `json:"iscluster"`
	Host         string   `json:"host"`
	Fdn          string   `json:"fdn"`
	Capabilities []string `json:"capabilities,omitempty"`
}

type registration struct {
	Agent agent     `json:"agent"`
	Time  time.Time `json:"time"`
	Count int       `json:"count"` // registrations of this name so far
}

// AgentStore keeps the latest registration of every name.
type AgentStore struct {
	mu     sync.Mutex
	byName map[string]*registration // GUARDED_BY(mu)
}

func NewAgentStore() *AgentStore { return &AgentStore{byName: map[string]*registration{}} }

func (a *AgentStore) Put(ag agent) {
	a.mu.Lock()
	defer a.mu.Unlock()
	r := a.byName[ag.Name]
	if r == nil {
		r = &registration{}
		a.byName[ag.Name] = r
	}
	r.Agent, r.Time = ag, time.Now().UTC()
	r.Count++
}

func (a *AgentStore) All() map[string]registration {
	a.mu.Lock()
	defer a.mu.Unlock()
	out := map[string]registration{}
	for k, v := range a.byName {
		out[k] = *v
	}
	return out
}

func registerAgentEndpoints(s *Sim) {
	s.Handle(Endpoint{Path: "/api/v1/policy/agents/register", Auth: AuthAccess, JSONBody: true,
		Handle: func(c *Call) {
			var ag agent
			if !c.DecodeJSON(&ag) {
				return
			}
			if ag.Name == "" {
				c.Fail(http.StatusBadRequest, "registration without a name")
				return
			}
			if _, port, err := net.SplitHostPort(ag.Host); err != nil || port == "" {
				c.Fail(http.StatusBadRequest, "host %q is not host:port", ag.Host)
				return
			}
			c.Sim.Agents.Put(ag)
			c.JSON(http.StatusOK, ag)
		}})
}
