-- The club tables. The service creates none; the tests and the local stack load this file.
-- Counters are signed so that a decrement below zero shows as a negative value rather than
-- failing the statement.

CREATE TABLE IF NOT EXISTS `club_friends` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `manage_game_user_id` INT UNSIGNED NOT NULL DEFAULT 0,
  `name` VARCHAR(64) NOT NULL DEFAULT '',
  `card_number` BIGINT NOT NULL DEFAULT 0,
  `freeze_card` BIGINT NOT NULL DEFAULT 0,
  `friends_num` INT NOT NULL DEFAULT 0,
  `used_num` INT NOT NULL DEFAULT 0,
  `create_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `app_id` INT NOT NULL DEFAULT 0,
  `channel_id` INT NOT NULL DEFAULT 0,
  `region` VARCHAR(32) NOT NULL DEFAULT '',
  `type` INT NOT NULL DEFAULT 0,
  `club_cate` TINYINT NOT NULL DEFAULT 0,
  `rule_opened` INT NOT NULL DEFAULT 0,
  `create_room_enable` INT NOT NULL DEFAULT 1,
  `max_manage_count` INT NOT NULL DEFAULT 0,
  `inviter_count` INT NOT NULL DEFAULT 0,
  `show_room_index` INT NOT NULL DEFAULT 0,
  `union` TINYINT NOT NULL DEFAULT 0 COMMENT '0 friends circle, 1 team match',
  `getui_notice` INT NOT NULL DEFAULT 0,
  `is_closure` TINYINT NOT NULL DEFAULT 0 COMMENT '1: closed by staff',
  `ban_status` TINYINT NOT NULL DEFAULT 0 COMMENT '1: games stopped',
  PRIMARY KEY (`id`),
  KEY `idx_manager` (`manage_game_user_id`, `union`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `club_member_friends` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `club_friends_id` BIGINT NOT NULL,
  `game_user_id` INT UNSIGNED NOT NULL,
  `union` TINYINT NOT NULL DEFAULT 0,
  `is_manage` TINYINT NOT NULL DEFAULT 0 COMMENT '1: a manager of the club',
  `member_purview` INT NOT NULL DEFAULT 0 COMMENT 'a manager''s permission level',
  `inviter_game_user_id` INT UNSIGNED NOT NULL DEFAULT 0 COMMENT '0: none',
  `old_inviter_game_user_id` INT UNSIGNED NOT NULL DEFAULT 0,
  `join_type` INT NOT NULL DEFAULT 0,
  `join_time` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `inviter_count` INT NOT NULL DEFAULT 0 COMMENT 'members this member invited',
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_club_user` (`club_friends_id`, `game_user_id`),
  KEY `idx_user` (`game_user_id`, `union`),
  KEY `idx_inviter` (`club_friends_id`, `inviter_game_user_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `club_friends_exit_log` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `game_user_id` BIGINT NOT NULL,
  `club_friends_id` BIGINT NOT NULL,
  `reason` INT NOT NULL DEFAULT 0,
  `create_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `join_time` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `join_type` INT NOT NULL DEFAULT 0,
  `inviter_game_user_id` BIGINT NOT NULL DEFAULT 0,
  `operate_game_user_id` BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `idx_user_club` (`game_user_id`, `club_friends_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `op_closure_log` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `club_friends_id` BIGINT NOT NULL,
  `ban_status` INT NOT NULL DEFAULT 0 COMMENT '1 closed; 3 games stopped; 5 games allowed',
  `ban_msg` VARCHAR(255) NOT NULL DEFAULT '',
  `ban_promoter` BIGINT NOT NULL DEFAULT 0,
  `ban_reason` VARCHAR(255) NOT NULL DEFAULT '',
  `ban_time` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  KEY `idx_club` (`club_friends_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `club_pretty_number_conf` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `pretty_number_id` BIGINT NOT NULL COMMENT 'the reserved club number',
  `status` TINYINT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_number` (`pretty_number_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `pre_authorization_game` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `friendid` BIGINT NOT NULL COMMENT 'the club number',
  PRIMARY KEY (`id`),
  KEY `idx_club` (`friendid`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `t_group_tags` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `FriendID` BIGINT NOT NULL COMMENT 'the club number',
  PRIMARY KEY (`id`),
  KEY `idx_club` (`FriendID`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
