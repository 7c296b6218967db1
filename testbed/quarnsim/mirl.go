package main

// Mirl tiers: the agent reports the file-event epoch it opened on a Mirl
// shadow volume for a tier.

import (
	"net/http"
	"strconv"
)

type mirlTierUpdate struct {
	ID    string `json:"id"`
	Epoch string `json:"epoch"`
}

func registerMirlEndpoints(s *Sim) {
	s.Handle(Endpoint{Path: "/api/v1/policy/mirltiers/agent_update_mirl_tier", Auth: AuthAccess, JSONBody: true,
		Handle: func(c *Call) {
			var u mirlTierUpdate
			if !c.DecodeJSON(&u) {
				return
			}
			if _, err := strconv.ParseUint(u.ID, 10, 32); err != nil {
				c.Fail(http.StatusBadRequest, "tier id %q is not a decimal number", u.ID)
				return
			}
			c.JSON(http.StatusOK, u)
		}})
}
